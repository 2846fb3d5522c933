#pragma once
// This computer's Secure Area device key: an X25519 secret and the id of the master key it was last
// bound to, kept in the secret store under "secure/device-<sync device id>" as
// base64(secret)["." base64(master key id)]. Blocking (secret store, key-store waits).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/entries.hpp"
#include "core/src/secret_store/gate.hpp"
#include "core/src/secure/area/key_types.hpp"

namespace velorn::core::secure::area {

// Where the key lives: entry "secure/device-<id>", legacy key store "com.velorn.omnidesk.secure" /
// "device-<id>", legacy file <data>/secure/device-<id>.key.
using DeviceKeyDescriptor = secret_store::SecretLocator;

struct DeviceRecord {
    Key32 secret;
    std::optional<Key32> mk_id;
};

// The value text of a record, and back; none for anything that does not read.
std::string device_record_value(const DeviceRecord& record);
std::optional<DeviceRecord> parse_device_record_value(std::string_view value);

class DeviceKeyStore {
public:
    struct Options {
        std::filesystem::path data_dir;  // empty: no data folder
        std::shared_ptr<secret_store::SecretEntries> entries;
        // Waits up to the given time for the entry's one-time move out of the legacy key store; true
        // when the entry is settled in the secret store. With `wait` 0 it only queues the move.
        std::function<bool(const DeviceKeyDescriptor&, std::chrono::seconds)> moved;
        // Runs once the entry is deleted: a copy left in the legacy key store is queued for deletion
        // (without it, `moved` with a wait of 0).
        std::function<void(const DeviceKeyDescriptor&)> deleted;
    };
    explicit DeviceKeyStore(Options options) : m_options(std::move(options)) {}

    // Never fails: anything unreadable is no record.
    std::optional<DeviceRecord> load(std::int64_t device_id) const;
    // The storage place, "file".
    Result<std::string> store(std::int64_t device_id, const DeviceRecord& record) const;
    // A new key only when the store answered that it holds none; a value that cannot be read or
    // opened fails with the store's code (the key it may hold is never replaced).
    Result<DeviceRecord> get_or_create(std::int64_t device_id) const;
    // Binds the record (when there is one) to `master`; failures ignored.
    void refresh_mk_id(std::int64_t device_id, const Key32& master) const;
    // Removes the entry and the legacy file and queues the settling with the legacy key store.
    // Returns the secret store's failure, if any; everything else is best effort.
    Result<> forget(std::int64_t device_id) const;

private:
    Result<DeviceKeyDescriptor> slot(std::int64_t device_id, std::chrono::seconds wait) const;
    // None when the store holds no value, or one that is no record.
    Result<std::optional<DeviceRecord>> read(std::int64_t device_id, std::chrono::seconds wait) const;

    Options m_options;
};

}  // namespace velorn::core::secure::area
