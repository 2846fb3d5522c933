#include "core/src/sync/device_key_store.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/sync/config_store.hpp"

namespace velorn::core::sync {
namespace {

inline constexpr log::Target k_log{"core::sync"};

// Whether config.json holds a device key (in any form) that the loaded record did not take over from
// the store: the file must be rewritten without it.
bool file_names_a_key(const std::filesystem::path& folder) {
    auto text = fs::read_state_file(folder / k_config_file);
    if (!text) return false;
    auto json = parse_json_or_discarded(*text);
    return json.is_object() && json.contains("deviceKey") && json["deviceKey"].is_string();
}

}  // namespace

std::string device_key_entry(const std::filesystem::path& folder) {
    return "sync.deviceKey." + folder.filename().string();
}

Result<std::optional<std::string>> SecretDeviceKeyStore::load(const std::filesystem::path& folder) {
    const std::string entry = device_key_entry(folder);
    auto value = VL_TRY(m_entries->get(entry));
    std::optional<std::string> key;
    if (value) key = std::string(value->view());
    std::lock_guard lock(m_mutex);
    m_known[entry] = key;
    return key;
}

Result<> SecretDeviceKeyStore::store(const std::filesystem::path& folder,
                                     const std::optional<std::string>& key) {
    const std::string entry = device_key_entry(folder);
    {
        std::lock_guard lock(m_mutex);
        auto it = m_known.find(entry);
        if (it != m_known.end() && it->second == key) return {};
    }
    if (key) {
        VL_TRY(m_entries->set(entry, secret_store::SecretText(*key)));
    } else {
        // Nothing to remove: leave the secret store (and its file) untouched.
        auto current = VL_TRY(m_entries->get(entry));
        if (current) VL_TRY(m_entries->remove(entry));
    }
    std::lock_guard lock(m_mutex);
    m_known[entry] = key;
    return {};
}

SyncConfig load_sync_config_keyed(const std::filesystem::path& folder, KeySealer* sealer,
                                  DeviceKeyStore* keys) {
    SyncConfig config = load_sync_config(folder, sealer);
    if (!keys) return config;
    if (file_names_a_key(folder)) {
        // An earlier version kept the key in the file: move it into the store, then drop it from the file.
        if (config.device_key) {
            if (auto moved = keys->store(folder, config.device_key); !moved) {
                k_log.warn("sync: cihaz anahtarı gizli depoya taşınamadı: {}", moved.error().text());
                return config;
            }
        }
        SyncConfig without = config;
        without.device_key.reset();
        if (auto saved = save_sync_config(folder, without, sealer); !saved) {
            k_log.warn("sync: config.json yazılamadı: {}", saved.error().text());
        } else {
            k_log.info("sync: cihaz anahtarı config.json dosyasından gizli depoya taşındı");
        }
        if (config.device_key) return config;
    }
    auto stored = keys->load(folder);
    if (!stored) {
        k_log.warn("sync: cihaz anahtarı okunamadı: {}", stored.error().text());
        config.device_key.reset();
    } else {
        config.device_key = std::move(*stored);
    }
    return config;
}

Result<> save_sync_config_keyed(const std::filesystem::path& folder, const SyncConfig& config,
                                KeySealer* sealer, DeviceKeyStore* keys) {
    if (!keys) return save_sync_config(folder, config, sealer);
    VL_TRY(keys->store(folder, config.device_key));
    SyncConfig without = config;
    without.device_key.reset();
    return save_sync_config(folder, without, sealer);
}

}  // namespace velorn::core::sync
