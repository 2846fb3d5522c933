#include "core/src/kvm/layout/layout_record.hpp"

#include <limits>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/regular_file.hpp"

namespace velorn::core::kvm::layout {
namespace {

inline constexpr log::Target k_log{"core::kvm::layout_store"};

template <class Json>
bool read_i64(const Json& v, std::int64_t& out) {
    const auto n = json_int64(v);
    if (!n) return false;
    out = *n;
    return true;
}

}  // namespace

std::int64_t kvm_layout_next(std::int64_t version) {
    return version == std::numeric_limits<std::int64_t>::max() ? version : version + 1;
}

std::int64_t kvm_layout_edit_base(const LayoutRecord& record) {
    if (record.base_version) return *record.base_version;
    return record.version == std::numeric_limits<std::int64_t>::min() ? record.version : record.version - 1;
}

std::optional<std::int64_t> kvm_layout_int(const nlohmann::json& value, const char* member) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(member);
    std::int64_t out = 0;
    if (it == value.end() || !read_i64(*it, out)) return std::nullopt;
    return out;
}

std::optional<LayoutRecord> kvm_layout_store_read(const std::filesystem::path& folder, std::int64_t device_id) {
    // Only a regular file of a bounded size: a pipe put in its place would hold the store's lock.
    auto text = fs::read_regular_file(folder / k_layout_file, k_layout_file_max_bytes);
    if (!text) return std::nullopt;
    auto parsed = parse_ordered_json(*text, DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    LayoutRecord r;
    for (const auto& [key, value] : parsed->items()) {
        bool ok = true;
        if (key == "deviceId") ok = read_i64(value, r.device_id);
        else if (key == "version") ok = read_i64(value, r.version);
        else if (key == "layout") r.layout = value;
        else if (key == "published") ok = value.is_boolean() && (r.published = value.get<bool>(), true);
        else if (key == "seeded") ok = value.is_boolean() && (r.seeded = value.get<bool>(), true);
        else if (key == "updatedAt") ok = read_i64(value, r.updated_at);
        else if (key == "baseVersion") {
            std::int64_t base = 0;
            ok = read_i64(value, base);
            r.base_version = base;
        }
        if (!ok) return std::nullopt;
    }
    if (r.device_id != device_id) return std::nullopt;
    return r;
}

nlohmann::ordered_json kvm_layout_record_json(const LayoutRecord& record) {
    nlohmann::ordered_json j;
    j["deviceId"] = record.device_id;
    j["version"] = record.version;
    j["layout"] = record.layout;
    j["published"] = record.published;
    j["seeded"] = record.seeded;
    j["updatedAt"] = record.updated_at;
    if (record.base_version && !record.published) j["baseVersion"] = *record.base_version;
    return j;
}

Result<> kvm_layout_store_write(const std::filesystem::path& folder, const LayoutRecord& record) {
    const auto whole = kvm_layout_record_json(record);
    std::string text = whole.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Indentation grows with the nesting: a layout within its bound nested deep enough would be written
    // past what a read takes, and the record lost. Such a one is written compact.
    if (text.size() > k_layout_file_max_bytes)
        text = whole.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto written = fs::core_write_file_atomic(folder / k_layout_file, std::string_view(text));
    if (!written) k_log.warn("kvm: {} yazılamadı: {}", k_layout_file, written.error().text());
    return written;
}

Result<> kvm_layout_check_size(const nlohmann::ordered_json& layout) {
    if (layout.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size() > k_layout_max_bytes) return fail("layout_too_large");
    return {};
}

nlohmann::ordered_json kvm_layout_reply(const LayoutRecord& record) {
    nlohmann::ordered_json j;
    j["version"] = record.version;
    j["layout"] = record.layout;
    return j;
}

bool kvm_layout_has_devices(const nlohmann::ordered_json& layout) {
    if (!layout.is_object()) return false;
    auto it = layout.find("devices");
    return it != layout.end() && it->is_object() && !it->empty();
}

bool kvm_layout_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
    if (a.is_number_float() != b.is_number_float() && a.is_number() && b.is_number()) return false;
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !kvm_layout_equal(v, *it)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!kvm_layout_equal(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

ServerLayout kvm_layout_server_state(const Result<nlohmann::json>& got) {
    ServerLayout s;
    if (!got) {
        const auto& code = got.error().code;
        s.state = code == "not_found" || code == "server_unavailable" ? ServerLayout::State::Absent
                                                                       : ServerLayout::State::Failed;
        return s;
    }
    s.state = ServerLayout::State::Found;
    if (got->is_object()) {
        auto it = got->find("layout");
        if (it != got->end()) s.layout = nlohmann::ordered_json(*it);
    }
    s.version = kvm_layout_int(*got, "version").value_or(0);
    return s;
}

LayoutPlan kvm_layout_plan(const std::optional<LayoutRecord>& local, const ServerLayout& server) {
    using State = ServerLayout::State;
    const bool server_devices = server.state == State::Found && kvm_layout_has_devices(server.layout);
    if (!local) return server_devices ? LayoutPlan::AdoptServer : LayoutPlan::SeedFromAccount;
    if (server.state == State::Absent) return local->seeded ? LayoutPlan::SeedFromAccount : LayoutPlan::KeepLocal;
    if (server.state == State::Failed) return LayoutPlan::KeepLocal;
    const std::int64_t s = server.version, l = local->version;
    if (!local->published && !local->seeded) {
        // A local edit not yet on the service, based on the server's version `base`.
        const std::int64_t base = kvm_layout_edit_base(*local);
        if (server_devices && s > base) return LayoutPlan::Conflict;
        return LayoutPlan::UploadLocal;
    }
    if (s > l && server_devices) return LayoutPlan::AdoptServer;
    if (!local->published) return LayoutPlan::UploadLocal;
    if (server_devices) return s == l ? LayoutPlan::KeepLocal : LayoutPlan::AdoptServer;
    if (kvm_layout_has_devices(local->layout)) return LayoutPlan::UploadLocal;
    return s == l ? LayoutPlan::KeepLocal : LayoutPlan::AdoptServer;
}

}  // namespace velorn::core::kvm::layout
