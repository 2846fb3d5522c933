#pragma once
// Starting sync: the token and base, the ignore rules and this device's mirrors from the service, then
// the loop (started once, or woken for a pass with a pull).

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

// The rules used when the service gives none.
const std::vector<std::string>& builtin_ignore_rules();

// The strings of `defaults`, `global` and `device`, in that order; other values are skipped.
std::vector<std::string> ignore_rules_from_answer(const nlohmann::ordered_json& answer);

// Replaces the mirrors when the list differs (as a set of sourceDeviceId, sourcePath, enabled): lastSeq
// 0, device tables emptied, config saved, a pull requested and the loop woken. True when it changed.
bool apply_server_mirrors(SyncState& state, const std::vector<MirrorCfg>& mirrors);

// The status record as JSON text, or the client's error text. `sign_outs`: the record's count when the
// command was given the token (none: now); after a sign-out since, the token is not stored.
Result<std::string> sync_start(const SyncEnv& env, const std::string& token, const std::string& api,
                               std::optional<std::uint64_t> sign_outs = std::nullopt);

}  // namespace velorn::core::sync::device
