#pragma once
// The agent's commands: `agent_run_job` and `agent_device_put`.

#include <memory>

namespace velorn::app::lib {
class App;
class CommandTable;
}

namespace velorn::app::agent::jobs {

void register_agent_commands(lib::CommandTable& t);

// At start: clears, on the blocking pool, the transfer staging folders of runs that ended mid-job.
void agent_staging_sweep(lib::App& app);

// The user signs out or turns the assistant off: every job admitted so far ends, and the reads
// allowed for the session are asked again. While the returned hold lives (the sign-out's own steps)
// a job admitted ends at once too.
[[nodiscard]] std::shared_ptr<void> agent_begin_session_end(lib::App& app);
void agent_end_session(lib::App& app);

}  // namespace velorn::app::agent::jobs
