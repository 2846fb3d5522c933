#pragma once
// The body of the link_drives command: a peer's shared drives, or one action on this computer's
// drive sharing (show, hide, allow or revoke writing, eject) with the user's consent where sharing
// widens.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/src/ctx/app_env.hpp"
#include "core/src/link/drive/drive_store.hpp"

namespace velorn::core::link::drive {

// Asks the user; true only for the ok button. Blocks the caller.
using DriveConfirm = std::function<bool(const ctx::ConfirmPrompt&)>;

struct DriveShareEnv {
    std::shared_ptr<DriveStore> store;
    DriveConfirm confirm;
    bool english = false;
    // How long a peer's first list is waited for.
    std::chrono::milliseconds remote_wait{10'000};
};
// The process-wide store and the host's confirmation and language.
DriveShareEnv default_drive_share_env();

std::expected<nlohmann::ordered_json, std::string> link_drives_action(const DriveShareEnv& env,
                                                                      std::optional<std::int64_t> device_id,
                                                                      const nlohmann::json& action);

// The show and allow-writing prompts for a drive label.
ctx::ConfirmPrompt drive_show_prompt(const std::string& label, bool english);
ctx::ConfirmPrompt drive_write_prompt(const std::string& label, bool english);

}  // namespace velorn::core::link::drive
