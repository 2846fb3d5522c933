#pragma once
// Background parts of installed programs: starting and stopping them, their supervisors (restarts
// within a budget), adoption of a part left running by an earlier run or by the login, the start-up
// pass and the status the front end reads. Blocking: run on the blocking pool or the parts' threads.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/src/programs/ui/process_tables.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/ui/runtime_store.hpp"
#include "app/src/programs/installed/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::ui {

// At most 3 grants in any 600 s: drops instants 600 whole seconds old or older (one that does not lie
// before `now` is 0 s old), refuses while 3 remain, else records `now`.
bool restart_budget_take(RestartTimes& restarts, std::chrono::steady_clock::time_point now);

std::filesystem::path programs_folder(lib::App& app);
ProgramProcesses& program_tables(lib::App& app);

// A Linux program with a background part.
bool bg_available(const programs::installed::Installed& record);

void emit_program_bg_state(lib::App& app, const std::string& id, const std::string& state);

// Starts the part, records it in the table with a new supervisor, and `bgPids` for a persistent part;
// emits "running". The launch's error unchanged; on failure nothing changes.
Result<> bg_start(lib::App& app, const programs::installed::Installed& record);

// Marks the entry stopping, removes it and ends its process; removes its `bgPids` entry. True when
// the process still ran.
bool bg_stop_program(lib::App& app, const std::string& id);

// The entry exists, is not stopping and its process runs.
bool bg_part_running(lib::App& app, const std::string& id);
// The id of the part's process the application holds, 0 when none.
std::uint32_t bg_part_pid(lib::App& app, const std::string& id);
// The group of the part's process the application holds, none when none runs.
std::optional<platform::ProgramGroup> bg_part_group(lib::App& app, const std::string& id);

// Ends the part (whole) and starts it again, keeping its restart times; false when it did not start.
bool bg_restart(lib::App& app, const programs::installed::Installed& record);
// Whether the part's process was started (or adopted) to outlive the application.
bool bg_part_untied(lib::App& app, const std::string& id);

// Start at login (the autostart entry runs the application's executable with "--program-part <id>"):
// starts the part untied when it is allowed, on and registered, unless the part recorded for it still
// runs, and records it in `bgPids`, from which the application adopts it. The exit status.
int bg_login_start(const std::filesystem::path& programs_dir, const std::string& id);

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

// Adopts the process of a persistent part recorded in `bgPids` (by an earlier run or the start at
// login): only while that id still names a process of this user started at the recorded time in this
// boot, from the program's verified start executable as recorded, in the recorded group. A process is
// never adopted for its name or image: the program's image also runs as the user's own copy.
std::optional<ProgramChild> bg_adopt_recorded(const programs::installed::Installed& record, const BgPid& recorded);

// The environment of a part: this device, and (with `with_token`) the UI token when the program's
// bridge is served by the part over HTTP with the token handed over in the environment.
EnvPairs bg_env(const programs::installed::Installed& record, bool with_token);
// The `bgPids` entry of a started part.
BgPid bg_pid_record(const ProgramChild& child, const std::filesystem::path& exe);

}  // namespace velorn::app::programs::ui
