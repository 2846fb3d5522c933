#pragma once
// The hub commands: `agent_identity` and `agent_hub_credential`.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::agent::hub {

void register_agent_hub_commands(lib::CommandTable& t);

}  // namespace velorn::app::agent::hub
