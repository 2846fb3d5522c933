#pragma once
// Every feature's commands, registered in one place at start-up.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::startup {

// Calls the registration function of each feature that has commands. A feature adds its line here.
void register_all_commands(lib::CommandTable& table);

}  // namespace velorn::app::startup
