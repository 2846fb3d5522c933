#pragma once
// The front-end commands of program interfaces and background parts.

#include <filesystem>
#include <string>
#include <vector>

#include "app/src/lib/command_table.hpp"
#include "app/src/programs/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::program_ui {

void register_program_ui_commands(lib::CommandTable& table);
// Part of register_program_ui_commands: opening programs and their interfaces.
void register_program_view_commands(lib::CommandTable& table);

// "$XDG_CONFIG_HOME/autostart" (else ~/.config/autostart).
std::filesystem::path bg_autostart_dir(lib::App& app);
// Writes or removes "velorn-<id>.desktop" there, starting the verified executable with `args`.
// Errors: those of the executable check, "bad_args" (a double quote, a control character or a
// trailing backslash), "autostart_failed". Removing never fails.
Result<> bg_autostart_set(lib::App& app, const programs::Installed& record, const std::vector<std::string>& args,
                          bool enable);

}  // namespace velorn::app::program_ui
