#pragma once
// secure_new_recovery, secure_rewrap_password.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secure::area {

void register_recovery_commands(lib::CommandTable& table);

}  // namespace velorn::app::secure::area
