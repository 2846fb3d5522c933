#pragma once
// The ten system-service methods (print, vibrate, sensors.request, share.share, downloads.save,
// idle.watch, idle.unwatch, profile.get, assistant.ask, system.info), after the bridge's gates have
// checked the extension and the method's permission. Also the state's set-up and its two commands.

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::ext {

void ext_sysperm_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

// Manages the SyspermState with the X11 idle time.
void sysperm_setup(lib::App& app);
// ext_ui_language, ext_idle_release.
void register_sysperm_commands(lib::CommandTable& t);

}  // namespace velorn::app::ext
