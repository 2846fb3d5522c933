#pragma once
// The key-value records of a secure session: in memory only, every key and value wiped when dropped,
// versions handed out by one counter per session, values at most 1 MiB of compact JSON and the whole
// store at most 64 MiB of keys and values.

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/src/ext/sync_files/error.hpp"
#include "core/src/base/wiped_json.hpp"

namespace velorn::app::ext::secure_session {

using sync_files::SyncError;
using sync_files::SyncResult;

inline constexpr std::uint64_t k_max_value_bytes = 1'048'576;
inline constexpr std::uint64_t k_max_store_bytes = 64ull * 1024 * 1024;

class SecureKvStore {
  public:
    // storage.get, storage.set, storage.delete and storage.list with the call's arguments. The caller
    // has checked the session (owner, key generation) before.
    SyncResult<> call(const std::string& method, const nlohmann::ordered_json& args);

    std::uint64_t bytes();
    // Drops every entry.
    void clear();

  private:
    struct Entry {
        WipedString value;  // compact JSON
        std::int64_t version = 0;
    };
    SyncResult<> get(const nlohmann::ordered_json& args);
    SyncResult<> set(const nlohmann::ordered_json& args);
    SyncResult<> remove(const nlohmann::ordered_json& args);
    SyncResult<> list(const nlohmann::ordered_json& args);

    std::mutex m_mutex;  // guards the members below
    std::map<WipedString, Entry> m_entries;  // byte order of the keys
    std::int64_t m_version = 0;
    std::uint64_t m_bytes = 0;  // keys and values
};

}  // namespace velorn::app::ext::secure_session
