#pragma once
// The front-end commands of installed programs.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::programs::installed {

void register_programs_commands(lib::CommandTable& table);

// Parts, registered by register_programs_commands.
void register_list_commands(lib::CommandTable& table);
void register_status_commands(lib::CommandTable& table);
void register_package_commands(lib::CommandTable& table);

}  // namespace velorn::app::programs::installed
