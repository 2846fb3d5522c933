#include "app/src/programs/ui/parts_forget.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/commands.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/ui/ui_runner.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ext/checks.hpp"
#include "shell/include/autostart.hpp"

namespace velorn::app::programs::ui {
namespace {

inline constexpr log::Target k_log{"app_lib::program_ui::bg"};

}  // namespace

void program_parts_forget(lib::App& app, const std::string& id, const std::optional<programs::installed::Installed>& record) {
    ui_runner_stop(app, id);
    // The id comes from the front end: only a program's id names files.
    if (!core::ext::program_id_ok(id)) return;
    auto& tables = program_tables(app);
    const auto dir = programs_folder(app);
    // A persistent part an earlier run left and this one has not adopted: ended only while it is still
    // the recorded process of the program's folder.
    if (!bg_stop_program(app, id) && record) {
        const auto rt = runtime_load(tables, dir);
        if (auto recorded = rt.bgPids.find(id); recorded != rt.bgPids.end())
            if (auto left = bg_adopt_recorded(*record, recorded->second)) left->reap();
    }
    auto r = runtime_update(tables, dir, [&](RtStore& s) {
        s.uiOk.erase(id);
        s.bgOk.erase(id);
        s.bgOn.erase(id);
        s.bgLogin.erase(id);
        s.bgPids.erase(id);
    });
    if (!r) k_log.warn("[program-bg] {}: runtime.json yazılamadı: {}", id, r.error().text());
    // The entry is named by the id alone; a missing one is no failure.
    shell::Autostart entry(bg_autostart_dir(app).string(), "velorn-" + id, id, "", {});
    if (auto off = entry.disable(); !off) k_log.warn("[program-bg] {}: oturum açılış kaydı silinemedi", id);
    ui_token_drop(id);
}

}  // namespace velorn::app::programs::ui
