#pragma once
// The in-memory table of open sync-file handles: one lock, at most 8 entries and 256 MiB of content
// over all extensions, the least recently used entry evicted first, entries idle for 8 hours refused
// and dropped at the next insert.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/src/ext/sync_files/error.hpp"
#include "core/src/base/clock.hpp"

namespace velorn::app::ext::sync_files {

inline constexpr std::size_t k_max_handles = 8;
inline constexpr std::uint64_t k_max_table_bytes = 256ull * 1024 * 1024;
inline constexpr std::chrono::seconds k_handle_idle{28'800};

struct SyncHandle {
    std::optional<std::int64_t> node_id;
    std::string ext_id;
    std::string path;
    std::string name;
    std::string content_type;
    std::string mode;  // "read" or "readwrite"
    std::string contribution;
    std::string updated_at;
    std::string content;
    std::chrono::steady_clock::time_point last_used;
    std::int64_t device_id = 0;
    std::int64_t version = 0;
    std::uint64_t user_generation = 0;  // of the user whose token fetched the file
};

// What an operation needs of a handle, copied under the lock.
struct HandleCopy {
    std::string path;
    std::string content_type;
    std::string contribution;
    std::string mode;
    std::int64_t device_id = 0;
    std::int64_t version = 0;
};

class SyncHandleTable {
  public:
    explicit SyncHandleTable(const Clock& clock) : m_clock(clock) {}

    const Clock& clock() const { return m_clock; }

    // The file record, with expiresAt = now + 8 h.
    nlohmann::ordered_json record(const SyncHandle& h) const;
    // "vly_" and 32 lower-case hexadecimal digits.
    static std::string new_id();

    // Prunes idle entries, evicts the least recently used while the table is full in number or bytes.
    void insert(const std::string& id, SyncHandle handle);
    void remove(const std::string& id);
    // Owner and idle check, refreshes lastUsed; read_only when `need_write` and the mode is not readwrite.
    SyncResult<HandleCopy> get(const std::string& ext_id, const std::string& id, bool need_write);
    // Runs `f` on the live entry (owner and idle checked, lastUsed refreshed) under the lock.
    template <class F>
    auto with(const std::string& ext_id, const std::string& id, F&& f) -> SyncResult<decltype(f(std::declval<SyncHandle&>()))> {
        std::lock_guard lock(m_mutex);
        SyncHandle* h = find_live(ext_id, id);
        if (!h) return sync_fail("bad_handle", k_msg_bad_handle);
        return f(*h);
    }

    // Drops every entry `keep` (called under the lock) does not keep.
    void drop_unless(const std::function<bool(const SyncHandle&)>& keep);

    std::size_t size();
    std::uint64_t content_bytes();

  private:
    SyncHandle* find_live(const std::string& ext_id, const std::string& id);

    const Clock& m_clock;
    std::mutex m_mutex;
    std::map<std::string, SyncHandle> m_entries;
};

}  // namespace velorn::app::ext::sync_files
