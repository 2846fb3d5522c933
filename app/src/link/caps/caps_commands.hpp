#pragma once
// The link capability commands: link_caps_self, link_caps_recheck, link_devices, link_pair_caps,
// link_fix and link_nudge. Each serves only the window "main".

#include "app/src/lib/command_table.hpp"

namespace velorn::app::link::caps {

void register_caps_commands(lib::CommandTable& table);

}  // namespace velorn::app::link::caps
