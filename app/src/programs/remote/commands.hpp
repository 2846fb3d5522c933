#pragma once
// The front-end commands of program remote access (main window only).

#include "app/src/lib/command_table.hpp"

namespace velorn::app::programs::remote {

void register_program_remote_commands(lib::CommandTable& table);

}  // namespace velorn::app::programs::remote
