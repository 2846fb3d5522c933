#include "app/src/ext/secure_session/kv_store.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::ext::secure_session {
namespace {

std::optional<WipedString> arg_key(const nlohmann::ordered_json& args) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("key");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    return WipedString(s.data(), s.size());
}

std::optional<std::int64_t> arg_if_version(const nlohmann::ordered_json& args) {
    auto it = args.find("ifVersion");
    return it == args.end() ? std::nullopt : json_int64(*it);
}

// Parses the stored compact text back, member order kept.
SyncResult<> stored_value(const WipedString& text) {
    auto value = parse_ordered_json(std::string_view(text.data(), text.size()));
    if (!value) return sync_files::sync_fail("error", value.error().text());
    return std::move(*value);
}

std::unexpected<SyncError> conflict(nlohmann::ordered_json data) {
    return std::unexpected(SyncError{"version_conflict", "Sürüm çakışması", std::move(data)});
}

}  // namespace

SyncResult<> SecureKvStore::call(const std::string& method, const nlohmann::ordered_json& args) {
    std::lock_guard lock(m_mutex);
    if (method == "storage.get") return get(args);
    if (method == "storage.set") return set(args);
    if (method == "storage.delete") return remove(args);
    if (method == "storage.list") return list(args);
    return sync_files::sync_fail("secure_session", "Bu işlem güvenli oturumda kapalı");
}

std::uint64_t SecureKvStore::bytes() {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

void SecureKvStore::clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_bytes = 0;
}

SyncResult<> SecureKvStore::get(const nlohmann::ordered_json& args) {
    const auto key = arg_key(args);
    if (!key) return sync_files::sync_fail("bad_request", "key gerekli");
    auto it = m_entries.find(*key);
    if (it == m_entries.end()) return nlohmann::ordered_json(nullptr);
    auto value = stored_value(it->second.value);
    if (!value) return value;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["value"] = std::move(*value);
    out["version"] = it->second.version;
    return out;
}

SyncResult<> SecureKvStore::set(const nlohmann::ordered_json& args) {
    auto key = arg_key(args);
    if (!key) return sync_files::sync_fail("bad_request", "key gerekli");
    const auto if_version = arg_if_version(args);
    if (!if_version) return sync_files::sync_fail("bad_request", "ifVersion gerekli");
    auto it = m_entries.find(*key);
    const std::int64_t current = it == m_entries.end() ? 0 : it->second.version;
    if (*if_version != current) {
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        data["current"] = current;
        auto value = it == m_entries.end() ? SyncResult<>(nullptr) : stored_value(it->second.value);
        if (!value) return value;
        data["value"] = std::move(*value);
        return conflict(std::move(data));
    }
    ++m_version;
    auto v = args.find("value");
    const std::string text = v == args.end() ? std::string("null") : v->dump();
    WipedString value(text.data(), text.size());
    wipe_block(const_cast<char*>(text.data()), text.size());
    if (value.size() > k_max_value_bytes) return sync_files::sync_fail("too_large", "değer 1 MB'tan büyük");
    const std::uint64_t old = it == m_entries.end() ? 0 : key->size() + it->second.value.size();
    if (m_bytes - old + key->size() + value.size() > k_max_store_bytes)
        return sync_files::sync_fail("too_large", "güvenli oturum deposu en çok 64 MB olabilir");
    m_bytes = m_bytes - old + key->size() + value.size();
    if (it == m_entries.end()) it = m_entries.emplace(std::move(*key), Entry{}).first;
    it->second.value = std::move(value);
    it->second.version = m_version;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = m_version;
    return out;
}

SyncResult<> SecureKvStore::remove(const nlohmann::ordered_json& args) {
    const auto key = arg_key(args);
    if (!key) return sync_files::sync_fail("bad_request", "key gerekli");
    const auto if_version = arg_if_version(args);
    if (!if_version) return sync_files::sync_fail("bad_request", "ifVersion gerekli");
    auto it = m_entries.find(*key);
    const std::int64_t current = it == m_entries.end() ? 0 : it->second.version;
    if (*if_version != current) return conflict(nlohmann::ordered_json{{"current", current}});
    if (it != m_entries.end()) {
        m_bytes -= it->first.size() + it->second.value.size();
        m_entries.erase(it);
    }
    return nlohmann::ordered_json(nullptr);
}

SyncResult<> SecureKvStore::list(const nlohmann::ordered_json& args) {
    std::string prefix;
    if (args.is_object()) {
        auto p = args.find("prefix");
        if (p != args.end() && p->is_string()) prefix = p->get<std::string>();
    }
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (auto it = m_entries.lower_bound(WipedString(prefix.data(), prefix.size())); it != m_entries.end(); ++it) {
        if (it->first.compare(0, prefix.size(), WipedString(prefix.data(), prefix.size())) != 0) break;
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["key"] = std::string(it->first.data(), it->first.size());
        item["version"] = it->second.version;
        item["size"] = static_cast<std::uint64_t>(it->second.value.size());
        item["updatedAt"] = "";
        items.push_back(std::move(item));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["items"] = std::move(items);
    out["next"] = nullptr;
    return out;
}

}  // namespace velorn::app::ext::secure_session
