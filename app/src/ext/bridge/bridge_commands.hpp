#pragma once
// The front end's commands of extension pages: ext_call, ext_frame_key, ext_frame_ready,
// ext_frame_visible and ext_session.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::ext {

void register_ext_bridge_commands(lib::CommandTable& table);

}  // namespace velorn::app::ext
