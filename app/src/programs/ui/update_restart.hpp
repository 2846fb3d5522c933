#pragma once
// After a program was installed over a version that runs: what the application started of it runs
// again from the new image, and what it did not start is reported as waiting for a restart.
// Blocking: run on the blocking pool.

#include <string>
#include <vector>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::ui {

struct UpdateRestart {
    std::vector<std::string> restarted;  // "background", "ui"
    bool restart_needed = false;         // processes of the program run that the application did not start
};

UpdateRestart program_restart_after_update(lib::App& app, const std::string& id);

}  // namespace velorn::app::programs::ui
