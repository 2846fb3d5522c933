#pragma once
// The known LAN peers: the allow list read at start-up, looked up by device id, learnt from sessions
// whose peer proved its key and forgotten when the service ends a session as revoked or for a changed
// key, and dropped whole at sign-out. Each change is saved to `link_lan.json` at once (written whole, atomically).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/lan/allow_list.hpp"

namespace velorn::core::link::lan {

struct LanPeer {
    ctx::Key32 key{};
    std::string name;
    std::string platform;
    std::int64_t at = 0;
};

class LanPeers {
  public:
    // Reads `folder`/link_lan.json; a missing, unreadable or invalid file leaves the table empty.
    // Later changes are saved there.
    void load(const std::filesystem::path& folder);
    // None for an unknown device or one whose key is not Base64 of 32 bytes.
    std::optional<LanPeer> lookup(std::int64_t device_id) const;
    // Records or replaces the device's entry (at: now in Unix milliseconds) and saves the file;
    // nothing is recorded while learning is off.
    Result<> touch(std::int64_t device_id, const ctx::Key32& key, std::string name, std::string platform);
    // Removes the device's entry; saves only when there was one.
    Result<> forget(std::int64_t device_id);
    // Learning off (the process-wide switch of LAN direct): touch records nothing.
    void set_learning(bool on);
    // Sign-out: the table empties and the file is rewritten empty; nothing is recorded until
    // sign_in. The failure is the file's, the table is empty all the same.
    Result<> sign_out();
    void sign_in();
    // Keeps only the devices the service still lists, and those recorded from `since` (a mark taken
    // before the list was fetched) on, which the list may predate; saves when an entry went.
    Result<> retain(const std::set<std::int64_t>& listed, std::uint64_t since);
    // A list fetched after every change so far.
    Result<> retain(const std::set<std::int64_t>& listed) { return retain(listed, mark()); }
    // Taken before a device-list fetch: entries recorded after it are newer than the list.
    std::uint64_t mark() const;
    // Called (outside the table's lock) with each device that `forget` or `retain` took out.
    void set_gone_hook(std::function<void(std::int64_t)> hook);
    // Grows with every change of the table (load, touch, forget): a reader that keeps marks taken
    // from lookups knows when to take them again.
    std::uint64_t changes() const;

  private:
    Result<> save_locked();
    mutable std::mutex m_mutex;
    AllowTable m_table;
    std::optional<std::filesystem::path> m_folder;
    bool m_learning = true;
    bool m_signed_out = false;
    std::uint64_t m_changes = 0;
    // When each entry was last recorded by touch (entries read from the file: never), in marks.
    std::map<std::int64_t, std::uint64_t> m_recorded;
    std::uint64_t m_next_mark = 1;
    std::function<void(std::int64_t)> m_gone_hook;
};

// The devices of the service's device list (the array of GET /api/kvm/devices) that are not marked
// revoked. None when the reply is no array or does not name `own_id`: only the account's own whole
// list tells which devices are gone.
std::optional<std::set<std::int64_t>> lan_listed_devices(const nlohmann::json& reply, std::int64_t own_id);

}  // namespace velorn::core::link::lan
