#include "app/src/programs/installed/run_state.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/process_tables.hpp"
#include "app/src/programs/installed/programs_state.hpp"

namespace velorn::app::programs::installed {

RunState program_run_state(lib::App& app, const std::string& id) {
    RunState s;
    auto record = programs_list(app).get(id);
    if (!record) return s;
    std::vector<platform::ProgramGroup> held;
    if (auto tables = app.states().get<programs::ui::ProgramProcesses>()) {
        s.ui = tables->has_ui(id);
        s.background = tables->has_background(id);
        held = tables->groups_of(id);
    }
    if (process_name_usable(record->processName))
        s.processes = verify_launch_binary(*record->processName, program_install_dirs(*record), held);
    bool closable = false;
    for (const auto& p : s.processes) closable = closable || p.closable;
    s.running = s.ui || s.background || closable;
    return s;
}

Result<std::vector<Installed>> programs_installed_snapshot(lib::App& app) { return programs_list(app).snapshot(); }

Result<std::map<std::string, bool>> programs_running_map(lib::App& app) {
    auto records = VL_TRY(programs_installed_snapshot(app));
    std::map<std::string, bool> out;
    for (const auto& r : records) out[r.id] = program_run_state(app, r.id).running;
    return out;
}

}  // namespace velorn::app::programs::installed
