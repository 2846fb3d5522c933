#pragma once
// Background parts of installed programs: starting and stopping them, their supervisors (restarts
// within a budget), adoption of a part left running by an earlier run or by the login, the start-up
// pass and the status the front end reads. Blocking: run on the blocking pool or the parts' threads.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/src/program_ui/process_tables.hpp"
#include "app/src/program_ui/runtime_store.hpp"
#include "app/src/programs/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::program_ui {

// At most 3 grants in any 600 s: drops instants 600 whole seconds old or older (one that does not lie
// before `now` is 0 s old), refuses while 3 remain, else records `now`.
bool restart_budget_take(RestartTimes& restarts, std::chrono::steady_clock::time_point now);

std::filesystem::path programs_folder(lib::App& app);
ProgramProcesses& program_tables(lib::App& app);

// A Linux program with a background part.
bool bg_available(const programs::Installed& record);

void emit_program_bg_state(lib::App& app, const std::string& id, const std::string& state);

// Starts the part, records it in the table with a new supervisor, and `bgPids` for a persistent part;
// emits "running". The launch's error unchanged; on failure nothing changes.
Result<> bg_start(lib::App& app, const programs::Installed& record);

// Marks the entry stopping, removes it and ends its process; removes its `bgPids` entry. True when
// the process still ran.
bool bg_stop_program(lib::App& app, const std::string& id);

// The entry exists, is not stopping and its process runs.
bool bg_part_running(lib::App& app, const std::string& id);
// The id of the part's process the application holds, 0 when none.
std::uint32_t bg_part_pid(lib::App& app, const std::string& id);

// Before a bridge call: true when the switched-on part runs, or was started or restarted for it.
bool bg_restart_for_bridge(lib::App& app, const std::string& id);
// For a command from another device: starts a part the user allowed even when not switched on.
bool bg_start_for_remote(lib::App& app, const std::string& id);

// The status object: available, persist, allowed, enabled, running, failed, login.
nlohmann::ordered_json program_bg_status(lib::App& app, const std::string& id);

// The start-up pass: adopts or starts the parts of `bgOn`, then drops ids that no longer apply.
void bg_startup_pass(lib::App& app);
// Runs the pass on a thread of the tables, after their start-up delay.
void bg_startup_start(lib::App& app);

// Adopts the process of a persistent part recorded in `bgPids`: only while that id still names a
// process of this user started at the recorded time from the recorded executable, which lies in the
// program's install folder.
std::optional<ProgramChild> bg_adopt_recorded(const programs::Installed& record, const BgPid& recorded);
// Adopts the lowest-numbered process named `processName` that runs as this user from the program's
// install folder (a part started at login).
std::optional<ProgramChild> bg_adopt_login(const programs::Installed& record);

}  // namespace velorn::app::program_ui
