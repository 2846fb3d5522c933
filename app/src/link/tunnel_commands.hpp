#pragma once
// The port tunnel commands: `link_tunnel_add` (connect, wait for the link, probe, listen on
// loopback), `link_tunnels` and `link_tunnel_rm`.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::link {

void register_tunnel_commands(lib::CommandTable& table);

}  // namespace velorn::app::link
