#pragma once
// The link's session commands: `link_signal_in` (hub events handed in by the front end),
// `link_connect` and `link_disconnect` (open or close the session with a device) and `link_status`.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::link {

void register_connect_commands(lib::CommandTable& table);

}  // namespace velorn::app::link
