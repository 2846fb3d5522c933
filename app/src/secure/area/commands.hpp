#pragma once
// The Secure Area's commands.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secure::area {

void register_secure_commands(lib::CommandTable& table);

}  // namespace velorn::app::secure::area
