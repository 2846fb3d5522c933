#pragma once
// shortcuts.register, shortcuts.unregister and shortcuts.list; the release of what a frame, an
// owner or a window held; wake-lock records; the press handler of registered combinations.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ext/bridge/router.hpp"
#include "app/src/ext/devices/devices_state.hpp"

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::ext {

void ext_shortcuts_call(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

// One combination of one extension given up by `owner` (by every owner without one).
void shortcuts_unregister_accelerator(lib::App& app, DevicesState& st, const std::string& ext_id,
                                      const std::string& accelerator, const std::optional<std::string>& owner);
// Every combination `owner` holds in the extension.
void shortcuts_unregister(lib::App& app, DevicesState& st, const std::string& ext_id, const std::string& owner);
// Unregisters the combinations from the facility and announces ext:shortcuts-changed.
void shortcuts_plugin_unregister(lib::App& app, DevicesState& st, const std::string& ext_id,
                                 const std::vector<std::string>& accelerators);
std::vector<std::string> shortcuts_list(DevicesState& st, const std::string& ext_id);
// Installs the facility on first use; "unsupported" when that failed.
BridgeResult<void> global_shortcut_available(DevicesState& st);

// "web", "native" or the refusal: the body of ext_wake_lock.
BridgeResult<nlohmann::ordered_json> wake_lock_set(lib::App& app, const std::string& window, const std::string& ext_id,
                                                   const std::string& key, bool on, bool native);

// The application exits: every wake-lock record goes, and the screen is let go (its hold's answer
// awaited).
void wake_locks_end(DevicesState& st);

// What one frame held: its shortcuts and its wake-lock record.
void shortcuts_release_owner(lib::App& app, const std::string& ext_id, const std::string& key);
// A window reloaded or went away: its frames, their device records, shortcuts and wake locks.
void devices_release_window(lib::App& app, std::string_view label);

void devices_setup(lib::App& app);
// ext_shortcuts_release, ext_shortcuts_list, ext_wake_lock.
void register_devices_commands(lib::CommandTable& t);

}  // namespace velorn::app::ext
