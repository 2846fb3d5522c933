#include "app/src/ext/sync_files/handles.hpp"

#include <algorithm>

#include "app/src/ext/sync_files/rules.hpp"
#include "core/src/base/random_id.hpp"

namespace velorn::app::ext::sync_files {
namespace {

bool idle_expired(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point last) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - last) >= k_handle_idle;
}

}  // namespace

nlohmann::ordered_json SyncHandleTable::record(const SyncHandle& h) const {
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(m_clock.wall().time_since_epoch()).count();
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["fileId"] = "sync:" + std::to_string(h.device_id) + ":" + (h.node_id ? std::to_string(*h.node_id) : "");
    j["name"] = h.name;
    j["size"] = h.content.size();
    j["contentType"] = h.content_type;
    j["folderId"] = nullptr;
    j["version"] = h.version;
    j["encrypted"] = false;
    j["sync"] = true;
    j["updatedAt"] = h.updated_at;
    j["mode"] = h.mode;
    j["contribution"] = h.contribution;
    j["expiresAt"] = utc_stamp(now_s + k_handle_idle.count());
    return j;
}

std::string SyncHandleTable::new_id() { return "vly_" + random_hex_id(); }

void SyncHandleTable::insert(const std::string& id, SyncHandle handle) {
    std::lock_guard lock(m_mutex);
    const auto now = m_clock.now();
    std::erase_if(m_entries, [&](const auto& e) { return idle_expired(now, e.second.last_used); });
    m_entries.erase(id);
    auto total = [&] {
        std::uint64_t sum = 0;
        for (const auto& [k, e] : m_entries) sum += e.content.size();
        return sum;
    };
    while (!m_entries.empty() &&
           (m_entries.size() >= k_max_handles || total() + handle.content.size() > k_max_table_bytes)) {
        auto oldest = std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        m_entries.erase(oldest);
    }
    m_entries.emplace(id, std::move(handle));
}

void SyncHandleTable::remove(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_entries.erase(id);
}

SyncHandle* SyncHandleTable::find_live(const std::string& ext_id, const std::string& id) {
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.ext_id != ext_id) return nullptr;
    const auto now = m_clock.now();
    if (idle_expired(now, it->second.last_used)) return nullptr;
    it->second.last_used = now;
    return &it->second;
}

SyncResult<HandleCopy> SyncHandleTable::get(const std::string& ext_id, const std::string& id, bool need_write) {
    std::lock_guard lock(m_mutex);
    SyncHandle* h = find_live(ext_id, id);
    if (!h) return sync_fail("bad_handle", k_msg_bad_handle);
    if (need_write && h->mode != "readwrite") return sync_fail("read_only", k_msg_read_only);
    return HandleCopy{h->path, h->content_type, h->contribution, h->mode, h->device_id, h->version};
}

std::size_t SyncHandleTable::size() {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void SyncHandleTable::drop_unless(const std::function<bool(const SyncHandle&)>& keep) {
    std::map<std::string, SyncHandle> gone;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (keep(it->second)) {
                ++it;
                continue;
            }
            gone.insert(m_entries.extract(it++));
        }
    }
}

std::uint64_t SyncHandleTable::content_bytes() {
    std::lock_guard lock(m_mutex);
    std::uint64_t sum = 0;
    for (const auto& [k, e] : m_entries) sum += e.content.size();
    return sum;
}

}  // namespace velorn::app::ext::sync_files
