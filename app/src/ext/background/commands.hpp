#pragma once
// Commands of the background host: ext_event, ext_set_bg_max, ext_bg_status and ext_opened.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::ext {

void register_ext_background_commands(lib::CommandTable& t);

}  // namespace velorn::app::ext
