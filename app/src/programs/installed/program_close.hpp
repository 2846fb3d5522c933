#pragma once
// Closing an installed program: its interface part, its background part, then its own processes:
// asked to end (their windows asked to close, else SIGTERM) or ended (SIGKILL), each through a descriptor
// checked to be the very process that was listed, so a reused process id is never signalled. Another user's process is never touched.

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "app/src/programs/installed/process_facts.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::installed {

struct CloseLists {
    std::vector<BlockingProcess> closed;
    std::vector<BlockingProcess> remaining;
    std::vector<BlockingProcess> others;
};

// Blocking.
CloseLists close_processes(std::string_view name, const InstallDirs& dirs, bool force, std::chrono::milliseconds wait);

struct CloseResult {
    CloseLists lists;
    bool stoppedBackground = false;
    bool stoppedUi = false;
};

// "not_installed" without a record. Blocking.
Result<CloseResult> program_close_run(lib::App& app, const std::string& id, bool force);
// Two passes: asked first, ended by force when something is left.
Result<CloseResult> program_stop_run(lib::App& app, const std::string& id);

nlohmann::ordered_json close_result_json(const CloseResult& r);

}  // namespace velorn::app::programs::installed
