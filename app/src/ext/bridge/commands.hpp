#pragma once
// The front end's commands of extension pages: ext_call, ext_frame_key, ext_frame_ready,
// ext_frame_visible and ext_session.

namespace velorn::app::lib {
class App;
class CommandTable;
}

namespace velorn::app::ext {

void register_ext_bridge_commands(lib::CommandTable& table);

// Signing out: the extensions' session ends as when the page names no user (its token, the user's
// registry and grants, program sign-ins waiting for the user, hub connections, backgrounds), and what
// the user unlocked (the Secure Area, the vaults) is locked.
void ext_sign_out(lib::App& app);

}  // namespace velorn::app::ext
