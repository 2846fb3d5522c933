#pragma once

#include "app/src/lib/command_table.hpp"

namespace velorn::app::lib {

// "app_quit" asks the shell to exit; "app_restart" marks a clean exit, writes the exit marker and has the
// shell start the application anew.
void register_exit_commands(CommandTable& table);

}  // namespace velorn::app::lib
