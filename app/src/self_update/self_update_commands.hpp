#pragma once
// The front end's self-update commands: prepare (check, download, verify), pending and discard. Only
// the main window may call them.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::self_update {

void register_self_update_commands(lib::CommandTable& table);

}  // namespace velorn::app::self_update
