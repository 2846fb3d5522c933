#include "app/src/programs/installed/program_close.hpp"

#include <signal.h>

#include <map>
#include <optional>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/process_tables.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/base/log.hpp"
#include "platform/include/process_table.hpp"
#include "platform/include/window_close.hpp"

namespace velorn::app::programs::installed {
namespace {

inline constexpr log::Target k_log{"app_lib::program_update"};

}  // namespace

CloseLists close_processes(std::string_view name, const InstallDirs& dirs, bool force, std::chrono::milliseconds wait) {
    CloseLists out;
    std::vector<BlockingProcess> closable;
    for (auto& p : verify_launch_binary(name, dirs)) (p.closable ? closable : out.others).push_back(std::move(p));
    if (closable.empty()) return out;

    // Held by descriptor from here: a process that is gone, or whose id now names another process,
    // has ended and is not signalled.
    std::map<std::uint32_t, platform::HeldProcess> held;
    for (const auto& p : closable) {
        platform::ProcessInfo info{p.pid, p.name, p.exe, true, p.start_time};
        auto h = platform::HeldProcess::open(info);
        if (!h) continue;
        // Politely: its windows are asked to close, as their close button would; without one, SIGTERM.
        if (force) h->signal(SIGKILL);
        else if (platform::ask_windows_to_close(p.pid) == 0) h->signal(SIGTERM);
        held.emplace(p.pid, std::move(*h));
    }
    std::vector<platform::HeldProcess*> waiting;
    for (auto& [pid, h] : held) waiting.push_back(&h);
    platform::wait_all_ended(waiting, wait);

    std::map<std::uint32_t, std::uint64_t> alive;
    for (const auto& p : closable)
        if (auto it = held.find(p.pid); it != held.end() && !it->second.ended()) alive.emplace(p.pid, p.start_time);
    if (!alive.empty()) {
        for (auto& p : verify_launch_binary(name, dirs)) {
            auto it = alive.find(p.pid);
            if (it != alive.end() && it->second == p.start_time) out.remaining.push_back(std::move(p));
        }
    }
    for (auto& p : closable) {
        bool left = false;
        for (const auto& r : out.remaining) left = left || r.pid == p.pid;
        if (!left) out.closed.push_back(std::move(p));
    }
    return out;
}

Result<CloseResult> program_close_run(lib::App& app, const std::string& id, bool force) {
    auto record = programs_list(app).get(id);
    if (!record) return fail(Error::message("not_installed"));
    CloseResult r;
    if (auto tables = app.states().get<programs::ui::ProgramProcesses>()) {
        if (auto ui = tables->take_ui(id)) {
            r.stoppedUi = true;
            ui->reap();
        }
        r.stoppedBackground = programs::ui::bg_stop_program(app, id);
    }
    if (process_name_usable(record->processName)) {
        r.lists = close_processes(*record->processName, program_install_dirs(*record), force,
                                  force ? std::chrono::seconds(3) : std::chrono::seconds(5));
    }
    for (const auto* list : {&r.lists.others, &r.lists.remaining})
        for (const auto& p : *list)
            k_log.warn("[program-close] {}: PID {} {}: {}", id, p.pid, p.name, p.reason.value_or("kapanmadı"));
    return r;
}

Result<CloseResult> program_stop_run(lib::App& app, const std::string& id) {
    auto first = VL_TRY(program_close_run(app, id, false));
    if (first.lists.remaining.empty()) return first;
    auto second = VL_TRY(program_close_run(app, id, true));
    for (auto& p : first.lists.closed) second.lists.closed.push_back(std::move(p));
    second.stoppedBackground = second.stoppedBackground || first.stoppedBackground;
    second.stoppedUi = second.stoppedUi || first.stoppedUi;
    return second;
}

nlohmann::ordered_json close_result_json(const CloseResult& r) {
    nlohmann::ordered_json o;
    o["closed"] = blocking_processes_json(r.lists.closed);
    o["remaining"] = blocking_processes_json(r.lists.remaining);
    o["others"] = blocking_processes_json(r.lists.others);
    o["stoppedBackground"] = r.stoppedBackground;
    o["stoppedUi"] = r.stoppedUi;
    return o;
}

}  // namespace velorn::app::programs::installed
