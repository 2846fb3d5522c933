#pragma once

#include "app/src/lib/command_table.hpp"

namespace velorn::app::sysdeps {

// "sysdeps_check" and "sysdeps_install".
void register_sysdeps_commands(lib::CommandTable& table);

}  // namespace velorn::app::sysdeps
