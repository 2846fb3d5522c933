#pragma once
// Where the device key of a sync folder lives: in the secret store, one entry per user folder, never in
// `config.json`. A key that an earlier version left in the file (in the clear, or sealed) is moved into
// the store the first time the file is loaded, and the file is rewritten without it.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/entries.hpp"
#include "core/src/sync/config.hpp"

namespace velorn::core::sync {

class DeviceKeyStore {
  public:
    virtual ~DeviceKeyStore() = default;
    // Both block (secret store on disk): call them off async workers.
    virtual Result<std::optional<std::string>> load(const std::filesystem::path& folder) = 0;
    // None removes the entry.
    virtual Result<> store(const std::filesystem::path& folder, const std::optional<std::string>& key) = 0;
};

// The secret-store entry of a user folder: "sync.deviceKey." and the folder's name ("u42", "nouser").
std::string device_key_entry(const std::filesystem::path& folder);

class SecretDeviceKeyStore final : public DeviceKeyStore {
  public:
    explicit SecretDeviceKeyStore(std::shared_ptr<secret_store::SecretEntries> entries)
        : m_entries(std::move(entries)) {}

    Result<std::optional<std::string>> load(const std::filesystem::path& folder) override;
    // Writes only when the key differs from what this store last read or wrote for the folder.
    Result<> store(const std::filesystem::path& folder, const std::optional<std::string>& key) override;

  private:
    std::shared_ptr<secret_store::SecretEntries> m_entries;
    std::mutex m_mutex;
    std::map<std::string, std::optional<std::string>> m_known;  // entry -> value in the store
};

// `folder`/config.json with its device key. Without a key store: the sealed key of the file.
SyncConfig load_sync_config_keyed(const std::filesystem::path& folder, KeySealer* sealer,
                                  DeviceKeyStore* keys);

// Saves `config` into `folder`; with a key store the key goes there first and the file gets none. A key
// the store refuses leaves the file as it was (the error is returned).
Result<> save_sync_config_keyed(const std::filesystem::path& folder, const SyncConfig& config,
                                KeySealer* sealer, DeviceKeyStore* keys);

}  // namespace velorn::core::sync
