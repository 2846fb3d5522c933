#pragma once
// The device chooser's commands: ext_hw_list, ext_hw_choose, ext_hw_release, ext_hw_stop,
// ext_hw_active, ext_hw_scan_stop.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::ext {

void register_ext_hw_commands(lib::CommandTable& table);

}  // namespace velorn::app::ext
