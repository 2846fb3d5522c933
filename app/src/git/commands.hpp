#pragma once
// The git client's front-end commands.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::git {

void register_git_commands(lib::CommandTable& table);

}  // namespace velorn::app::git
