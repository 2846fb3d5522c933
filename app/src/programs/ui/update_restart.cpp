#include "app/src/programs/ui/update_restart.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/ui_runner.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::programs::ui {
namespace {

inline constexpr log::Target k_log{"app_lib::program_ui::run"};

// The UI server the application started answers for the program's open view: it is ended (with all
// it started) and started again, the view then reaching the new one.
bool restart_ui(lib::App& app, const programs::installed::Installed& record) {
    auto& tables = program_tables(app);
    auto old = tables.take_ui(record.id);
    if (!old) return false;
    old->reap();
    if (!tables.ui_endpoint(record.id)) return true;  // nothing shows it: it starts again when opened
    const auto spec = program_ui_spec(record);
    if (!spec) {
        ui_runner_stop(app, record.id);
        return true;
    }
    emit_program_ui_state(app, record.id, "restarting");
    auto target = ui_runner_start(app, record, *spec);
    if (!target) {
        k_log.warn("[program-ui] {}: güncellemeden sonra yeniden başlatılamadı: {}", record.id, target.error().text());
        tables.take_ui_endpoint(record.id);
        emit_program_ui_state(app, record.id, "error", target.error().text());
        return true;
    }
    tables.set_ui_endpoint(record.id, *target);
    emit_program_ui_state(app, record.id, "open");
    return true;
}

}  // namespace

UpdateRestart program_restart_after_update(lib::App& app, const std::string& id) {
    UpdateRestart out;
    auto record = programs::installed::programs_list(app).get(id);
    if (!record) return out;
    if (bg_part_running(app, id)) {
        if (bg_restart(app, *record)) out.restarted.emplace_back("background");
        else k_log.warn("[program-bg] {}: güncellemeden sonra yeniden başlatılamadı", id);
    }
    if (program_tables(app).has_ui(id) && restart_ui(app, *record)) out.restarted.emplace_back("ui");
    // What runs of the program besides: the user's own copy, a server the application only reuses, a
    // part an earlier run left running. Those still run the old version until they are restarted.
    auto& tables = program_tables(app);
    const auto held = tables.groups_of(id);
    if (programs::installed::process_name_usable(record->processName)) {
        for (const auto& p : programs::installed::verify_launch_binary(*record->processName, programs::installed::program_install_dirs(*record))) {
            bool ours = false;
            for (const auto& g : held) ours = ours || platform::program_group_contains(g, p.pid);
            if (p.closable && !ours) out.restart_needed = true;
        }
    }
    if (tables.ui_endpoint(id) && !tables.has_ui(id)) out.restart_needed = true;
    return out;
}

}  // namespace velorn::app::programs::ui
