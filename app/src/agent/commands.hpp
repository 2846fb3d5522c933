#pragma once
// The agent's commands: `agent_run_job` and `agent_device_put`.

namespace velorn::app::lib {
class App;
class CommandTable;
}

namespace velorn::app::agent {

void register_agent_commands(lib::CommandTable& t);

// The user signed out or turned the assistant off: every job admitted so far ends, and the reads
// allowed for the session are asked again.
void agent_end_session(lib::App& app);

}  // namespace velorn::app::agent
