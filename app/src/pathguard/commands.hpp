#pragma once
// The path guard's commands: releasing grants and choosing the saved download folder.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::pathguard {

void register_pathguard_commands(lib::CommandTable& table);

}  // namespace velorn::app::pathguard
