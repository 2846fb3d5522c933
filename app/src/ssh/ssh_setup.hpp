#pragma once
// The SSH feature's start: its two session tables as managed states, and its commands.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ssh {

void ssh_setup(lib::App& app);
void register_ssh_commands(lib::CommandTable& table);

}  // namespace velorn::app::ssh
