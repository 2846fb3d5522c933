#pragma once
// Changing what this computer keeps in step: its roots (told to the service, every root scanned at
// once), the mirrors of the user's other devices (told to the service, the feed pulled again from the
// start) and the share mirrors (local only, the feed pulled again).

#include <optional>
#include <string>
#include <vector>

#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

Result<> sync_set_roots(const SyncEnv& env, const std::vector<RootCfg>& roots);
Result<> sync_set_mirrors(const SyncEnv& env, const std::vector<MirrorCfg>& mirrors,
                          const std::optional<std::string>& mirror_root);
void sync_set_share_mirrors(const SyncEnv& env, const std::vector<ShareMirrorCfg>& mirrors);

}  // namespace velorn::core::sync::device
