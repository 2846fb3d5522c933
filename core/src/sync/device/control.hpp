#pragma once
// The plain sync control operations: pause, rescan, unlink, stop, pull now, the configuration and
// status copies, conflicts, and where a device's folder or a synced file lies on this computer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

inline constexpr const char* k_device_not_loaded = "Cihaz bilgisi henüz yüklenmedi, biraz sonra tekrar dene";
inline constexpr const char* k_no_device_mirror =
    "Bu cihazda o cihazın aynası yok. Önce \"Aynalar\"dan klasör seç.";

// Stores `paused` and wakes the loop, which shows "paused". Resuming shows the state the pause hid (an
// error, "offline", …; "idle" when nothing was wrong) and forgets a full-storage mark.
void sync_set_paused(SyncState& state, bool paused);
// Compact JSON of the configuration; a set device key reads "***", an unset one null.
std::string sync_config_json(SyncState& state);
std::string sync_status_json(SyncState& state);
void sync_request_rescan(SyncState& state);
// Forgets the device: the empty configuration saved, index.db removed, the loop stopped. Files stay.
void sync_unlink_device(SyncState& state);
Result<std::filesystem::path> sync_device_folder(SyncState& state, std::int64_t device_id);
std::string sync_conflicts_json(SyncState& state);
void sync_conflict_clear(SyncState& state, std::int64_t node_id);
std::optional<std::filesystem::path> sync_local_path_of(SyncState& state, std::int64_t device_id,
                                                        const std::string& path);
void sync_stop_loop(SyncState& state, const std::optional<std::string>& reason);
void sync_pull_now(SyncState& state);

}  // namespace velorn::core::sync::device
