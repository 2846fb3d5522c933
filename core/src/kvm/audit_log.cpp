#include "core/src/kvm/audit_log.hpp"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::core::kvm {
namespace {

std::mutex g_audit_mutex;

// The newer half of the lines of `bytes`, cut at a line break; no decoding, so any byte passes.
std::string newer_half(const std::string& bytes) {
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && i + 1 < bytes.size()) starts.push_back(i + 1);
    const std::size_t lines = starts.size();
    const std::size_t keep = lines / 2;
    if (keep == 0) return {};
    return bytes.substr(starts[lines - keep]);
}

// The file's last byte is not a line break.
bool ends_mid_line(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in || in.tellg() <= 0) return false;
    in.seekg(-1, std::ios::end);
    char last = '\n';
    in.get(last);
    return in && last != '\n';
}

template <class T>
bool audit_member(const nlohmann::json& obj, const char* key, T& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return false;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (!it->is_number_unsigned()) return false;
    } else {
        if (!it->is_number_integer()) return false;
        if (it->is_number_unsigned() && it->template get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
    }
    out = it->template get<T>();
    return true;
}

}  // namespace

AuditRow kvm_audit_row(std::string event, std::string role, std::int64_t device_id, std::string name,
                       std::string reason, std::uint64_t secs, std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return AuditRow{ms < 0 ? 0 : ms, std::move(event), std::move(role), device_id, std::move(name),
                    std::move(reason), secs, "relay"};
}

std::string kvm_audit_line(const AuditRow& row) {
    nlohmann::ordered_json j = {{"at", row.at},           {"event", row.event}, {"role", row.role},
                                {"deviceId", row.device_id}, {"name", row.name}, {"reason", row.reason},
                                {"secs", row.secs},       {"mode", row.mode}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<> kvm_audit_append(const std::filesystem::path& dir, const AuditRow& row) {
    const auto path = dir / k_audit_file;
    std::lock_guard lock(g_audit_mutex);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > k_audit_max_bytes) {
        auto bytes = fs::read_file(path);
        if (!bytes) return fail(bytes.error());
        if (auto written = fs::core_write_file_atomic(path, newer_half(*bytes)); !written) return written;
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // A line cut off by an earlier failed write ends where this row starts, so both stay readable.
    if (ends_mid_line(path)) out << '\n';
    out << kvm_audit_line(row) << '\n';
    out.flush();
    if (!out) return fail("io", "kvm: denetim kaydı yazılamadı");
    return {};
}

std::vector<AuditRow> kvm_audit_rows_read(std::string_view text) {
    std::vector<AuditRow> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto parsed = parse_json(line, DuplicateKeys::Refuse);
        if (!parsed || !parsed->is_object()) continue;
        const auto& obj = *parsed;
        if (!obj.contains("at") || !obj.contains("event")) continue;
        AuditRow row;
        if (audit_member(obj, "at", row.at) && audit_member(obj, "event", row.event) &&
            audit_member(obj, "role", row.role) && audit_member(obj, "deviceId", row.device_id) &&
            audit_member(obj, "name", row.name) && audit_member(obj, "reason", row.reason) &&
            audit_member(obj, "secs", row.secs) && audit_member(obj, "mode", row.mode))
            rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<AuditRow> kvm_audit_latest(const std::filesystem::path& dir, std::optional<std::size_t> limit) {
    std::string text;
    {
        std::lock_guard lock(g_audit_mutex);
        auto read = fs::read_file(dir / k_audit_file);
        if (read) text = std::move(*read);
    }
    auto rows = kvm_audit_rows_read(text);
    std::reverse(rows.begin(), rows.end());
    rows.resize(std::min(rows.size(), std::min<std::size_t>(limit.value_or(100), 1000)));
    return rows;
}

}  // namespace velorn::core::kvm
