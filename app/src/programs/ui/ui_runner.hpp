#pragma once
// Program interfaces shown inside the application: starting a program's UI server and waiting for its
// probe, opening, healing within a restart budget, and stopping. Blocking: run on the blocking pool.

#include <optional>
#include <string>

#include "app/src/programs/ui/ui_endpoint.hpp"
#include "app/src/programs/installed/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::ui {

// The UI description of a program shown embedded: it has one, its run mode is not "external" and it is
// a Linux program; else "no_ui".
Result<programs::installed::UiSpec> program_ui_spec(const programs::installed::Installed& record);
bool program_ui_embedded(const programs::installed::Installed& record);

void emit_program_ui_state(lib::App& app, const std::string& id, const std::string& state,
                           const std::optional<std::string>& code = std::nullopt);

// Reuses a server that answers its probe, else starts the program's UI process (when its description
// has start arguments) and waits up to 10 s for the probe. Errors: "ui_not_running", "ui_exited",
// "ui_timeout", the probe's final refusals, the launch's errors.
Result<UiTarget> ui_runner_start(lib::App& app, const programs::installed::Installed& record, const programs::installed::UiSpec& spec);

// Starts (or reuses) the server, records the program as open and asks the main window to show it.
Result<> program_ui_show(lib::App& app, const programs::installed::Installed& record);

// True when it restarted the server, false when the server answered. Errors: "not_open",
// "not_installed", "no_ui", "ui_not_running", "ui_restart_limit", a start's error.
Result<bool> ui_runner_ensure(lib::App& app, const std::string& id);

// Ends the UI process, forgets that the program is open, closes its view and emits "stopped".
void ui_runner_stop(lib::App& app, const std::string& id);

}  // namespace velorn::app::programs::ui
