#pragma once
// The clipboard keys of the sync configuration: how they are normalised, shown to the front end and
// changed by the settings and pairing commands. Pure functions over `SyncConfig`; the caller holds
// the sync state's lock and saves the result.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/sync/config.hpp"

namespace velorn::core::clipsync {

inline constexpr std::uint32_t k_default_max_mb = 20;
inline constexpr std::uint32_t k_highest_max_mb = 50;
inline constexpr std::uint64_t k_mib = 1024 * 1024;

// The size limit in MiB as read: 0 counts as 20, above 50 as 50.
std::uint32_t effective_max_mb(std::uint32_t stored);
std::uint64_t effective_limit_bytes(std::uint32_t stored);

// The `ClipSettings` record the commands answer: autoSend, autoReceiveFrom, maxMb (normalised),
// sendText, sendImage, sendFile, in that order.
nlohmann::ordered_json clip_settings_json(const sync::SyncConfig& config);

// The arguments of `clip_set_settings`; absent or null optionals are none.
struct ClipSettingsArgs {
    bool auto_send = false;
    std::vector<std::int64_t> auto_receive_from;
    std::optional<std::uint64_t> max_mb;
    std::optional<bool> send_text;
    std::optional<bool> send_image;
    std::optional<bool> send_file;
};

// Applies the arguments: maxMb none -> 20, 0 -> 1, above 50 -> 50; the list sorted without repeats;
// `clipAutoReceive` follows the list; unset switches keep their stored value.
void clip_settings_apply(sync::SyncConfig& config, const ClipSettingsArgs& args);

// Adds (`on`) or removes `peer` from the devices clips are taken from. Adding also turns automatic
// sending on; removing keeps it on only while some device remains. The caller refuses peer < 1.
void clip_pair_apply(sync::SyncConfig& config, std::int64_t peer, bool on);

// Ascending, without repeats.
std::vector<std::int64_t> sorted_device_ids(std::vector<std::int64_t> ids);

}  // namespace velorn::core::clipsync
