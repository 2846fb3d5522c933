#pragma once

#include "app/src/lib/command_table.hpp"

namespace velorn::app::lib {

// "app_quit" asks the shell to exit; "app_restart" marks a clean exit, writes the exit marker and has the
// shell start the application anew.
void register_exit_commands(CommandTable& table);

// What app_restart does with its call: parks the page's answer (the process is replaced), marks a clean
// exit, writes the exit marker and has the shell restart the application.
void restart_app(App& app, CommandCall call);

}  // namespace velorn::app::lib
