#pragma once
// The front-end commands of program interfaces and background parts.

#include <filesystem>
#include <string>
#include <vector>

#include "app/src/lib/command_table.hpp"
#include "app/src/programs/installed/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::ui {

void register_program_ui_commands(lib::CommandTable& table);
// Part of register_program_ui_commands: opening programs and their interfaces.
void register_program_view_commands(lib::CommandTable& table);

// "$XDG_CONFIG_HOME/autostart" (else ~/.config/autostart).
std::filesystem::path bg_autostart_dir(lib::App& app);
// Writes or removes "velorn-<id>.desktop" there: it runs this application's executable with
// "--program-part <id>" (bg_login_start), which starts the part from its record (`args` are checked
// for what the entry could carry). Errors: those of the executable check, "bad_args" (a control
// character, text that is not UTF-8), "autostart_failed". Removing never fails.
Result<> bg_autostart_set(lib::App& app, const programs::installed::Installed& record, const std::vector<std::string>& args,
                          bool enable);
// The executable the entry starts: the application's image when it runs as an AppImage, else itself.
std::string program_login_exec();

}  // namespace velorn::app::programs::ui
