#pragma once
// The program step of the exit: every program user interface is stopped; background parts are asked
// to quit (all at once, the answers waited for at most `quit_wait`) and then stopped, except those
// that keep running after the application (started to persist and listed for start at login);
// "runtime.json" drops the stopped ones.

#include <chrono>
#include <filesystem>

namespace velorn::app::programs::ui {

class ProgramProcesses;

void program_ui_stop_all(ProgramProcesses& tables);
void program_bg_on_exit(ProgramProcesses& tables, const std::filesystem::path& programs_dir,
                        std::chrono::milliseconds quit_wait = std::chrono::seconds(3));

}  // namespace velorn::app::programs::ui
