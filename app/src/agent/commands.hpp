#pragma once
// The agent's commands: `agent_run_job` and `agent_device_put`.

namespace velorn::app::lib {
class CommandTable;
}

namespace velorn::app::agent {

void register_agent_commands(lib::CommandTable& t);

}  // namespace velorn::app::agent
