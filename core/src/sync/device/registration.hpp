#pragma once
// Making this computer a sync device: registration, a new key for an existing device record, the
// resume request, and the helpers they share (the e-mail code, `sync:device-ready`, the roots upload,
// the masked configuration the front end receives).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/sync/config.hpp"
#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

struct RegisterArgs {
    std::string token;
    std::string api;
    std::string name;
    std::string platform;
    std::optional<std::int64_t> replace_device_id;
    std::vector<RootCfg> roots;
    std::optional<std::string> mirror_root;
    std::optional<std::string> email_code;
    // The record's sign-out count when the command was given the token (none: at the start); after a
    // sign-out since, the token is not stored.
    std::optional<std::uint64_t> sign_outs;
};

// The masked configuration (compact JSON text, deviceKey "***") or one error text.
Result<std::string> sync_register(const SyncEnv& env, const RegisterArgs& args);
// While the renewal is under way the record holds no device credentials; one that fails before a new
// key arrived gives back those it held (unless a registration set others meanwhile).
Result<std::string> sync_rekey(const SyncEnv& env, const std::string& token, const std::string& api,
                               std::int64_t device_id, const std::optional<std::string>& email_code,
                               std::optional<std::uint64_t> sign_outs = std::nullopt);
// The service's answer, unchanged.
Result<nlohmann::ordered_json> sync_resume(const SyncEnv& env, const std::string& token,
                                           const std::string& api,
                                           std::optional<std::uint64_t> sign_outs = std::nullopt);

// Adds the trimmed code as `emailCode` (last, or replaced in place) when it is not blank and the body is
// an object.
nlohmann::ordered_json add_email_code(nlohmann::ordered_json body, const std::optional<std::string>& code);

void emit_device_ready(const SyncState& state, std::int64_t device_id);

// PUT <base>/api/sync/devices/<id>/roots with localPath, relPath, kind, mode, enabled of every root.
Result<> put_device_roots(SyncState& state);

// The configuration as compact JSON with deviceKey "***" (also when no key is set).
std::string masked_sync_config(SyncState& state);

}  // namespace velorn::core::sync::device
