#pragma once
// Choosing the mirror root: checked through the gate, created, the existing mirror folders optionally
// carried over from the old root, stored, and the whole feed pulled again into the new place.

#include <optional>
#include <string>
#include <vector>

#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

// The new root as the user wrote it: none, empty or only separators -> the default folder; "~" and
// "~/..." -> below the home folder; else the text without trailing separators.
std::string planned_mirror_root(const std::optional<std::string>& root);

// The top-level mirror folder names that may be carried over: "device-<id>" and the folder of every
// mirror's copy (`device_folder_name`), the owner of every share mirror; unsafe names dropped, sorted,
// unique.
std::vector<std::string> mirror_folder_names(const SyncConfig& config, const DeviceNames& names);

// The checked root (JSON string content), or one error text.
Result<std::string> sync_set_mirror_root(const SyncEnv& env, const std::optional<std::string>& root,
                                         bool move_existing);

}  // namespace velorn::core::sync::device
