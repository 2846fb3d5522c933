#pragma once
// The link's connect commands: `link_signal_in` (hub events handed in by the front end) and
// `link_connect` and `link_disconnect` (open or close the session with a device).

#include "app/src/lib/command_table.hpp"

namespace velorn::app::link {

void register_connect_commands(lib::CommandTable& table);

}  // namespace velorn::app::link
