#pragma once
// Whether installed programs run: a program's interface part, background part and closable processes,
// and the map of every installed program to that answer. Blocking.

#include <map>
#include <string>
#include <vector>

#include "app/src/programs/installed/installed.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::installed {

struct RunState {
    bool running = false;
    bool ui = false;
    bool background = false;
    std::vector<BlockingProcess> processes;
};

RunState program_run_state(lib::App& app, const std::string& id);

// The installed records by id, or the failure of reading the list (never an empty list in its place,
// so no caller takes a failed read for "nothing installed").
Result<std::vector<Installed>> programs_installed_snapshot(lib::App& app);
Result<std::map<std::string, bool>> programs_running_map(lib::App& app);

}  // namespace velorn::app::programs::installed
