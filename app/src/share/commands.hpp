#pragma once
// The front-end commands of service sharing.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::share {

void register_share_commands(lib::CommandTable& table);

}  // namespace velorn::app::share
