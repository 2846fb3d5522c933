#pragma once
// The remote file-system and drive-sharing commands: link_fs and link_drives.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::link {

void register_fs_commands(lib::CommandTable& table);

}  // namespace velorn::app::link
