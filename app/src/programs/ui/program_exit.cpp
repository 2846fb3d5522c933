#include "app/src/programs/ui/program_exit.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "app/src/programs/ui/process_tables.hpp"
#include "app/src/programs/ui/runtime_store.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/program_group.hpp"

namespace velorn::app::programs::ui {
namespace {

inline constexpr log::Target k_log{"app_lib::program_ui::bg"};

// Each request runs on a thread of its own that owns what it uses; one that has not ended when the
// wait is over is left to end by itself (a program that never answers cannot hold the exit).
void program_quit_requests(const std::function<void(const std::string&)>& quit,
                           const std::vector<std::pair<std::string, programs::ui::BackgroundPart>>& stop,
                           std::chrono::milliseconds quit_wait) {
    struct Answers {
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t left = 0;
    };
    auto answers = std::make_shared<Answers>();
    answers->left = stop.size();
    for (const auto& [id, part] : stop) {
        auto asked = NamedThread::spawn("program-quit", [quit, id = id, answers] {
            quit(id);
            std::lock_guard lock(answers->mutex);
            --answers->left;
            answers->ended.notify_all();
        });
        if (asked) {
            asked->detach();
        } else {
            // Not asked: nothing to wait for.
            std::lock_guard lock(answers->mutex);
            --answers->left;
        }
    }
    std::unique_lock lock(answers->mutex);
    answers->ended.wait_for(lock, quit_wait, [&] { return answers->left == 0; });
}

}  // namespace

namespace {

// Ends the groups of all of them at once (each given the same grace), then collects them.
void end_together(std::vector<programs::ui::ProgramChild*> children, std::chrono::milliseconds grace) {
    std::vector<platform::ProgramGroup> groups;
    for (auto* c : children)
        if (c->group().leader != 0) groups.push_back(c->group());
    platform::program_groups_end(groups, grace);
    for (auto* c : children) c->reap(std::chrono::milliseconds(0));
}

}  // namespace

void program_ui_stop_all(programs::ui::ProgramProcesses& tables) {
    auto ui = tables.drain_ui();
    tables.clear_ui_endpoints();
    std::vector<programs::ui::ProgramChild*> children;
    for (auto& [id, child] : ui) children.push_back(&child);
    end_together(children, programs::ui::ProgramChild::k_group_grace);
}

void program_bg_on_exit(programs::ui::ProgramProcesses& tables, const std::filesystem::path& programs_dir,
                        std::chrono::milliseconds quit_wait) {
    tables.close_supervisors();  // no restart races the exit
    auto parts = tables.drain_background();
    const auto login = programs::ui::runtime_load(tables, programs_dir).bgLogin;
    std::vector<std::pair<std::string, programs::ui::BackgroundPart>> stop;
    for (auto& [id, part] : parts) {
        // Kept only when it was started to outlive the application: a part started tied to it (start
        // at login turned on later) would die with it while its record said it runs.
        if (part.persist && part.untied && login.contains(id)) {
            if (part.child) part.child->release();  // keeps running without us
            continue;
        }
        stop.emplace_back(id, std::move(part));
    }
    if (stop.empty()) return;
    // Ask every part to quit at once, waiting at most `quit_wait` for the answers, then end them all,
    // each with everything it started.
    if (auto quit = tables.quit_requester()) program_quit_requests(quit, stop, quit_wait);
    std::vector<programs::ui::ProgramChild*> children;
    for (auto& [id, part] : stop)
        if (part.child) children.push_back(&*part.child);
    end_together(children, programs::ui::ProgramChild::k_group_grace);
    auto removed = programs::ui::runtime_update(tables, programs_dir, [&](programs::ui::RtStore& rt) {
        for (const auto& [id, part] : stop) rt.bgPids.erase(id);
    });
    if (!removed) k_log.warn("[program-bg] runtime.json yazılamadı: {}", removed.error().text());
}

}  // namespace velorn::app::programs::ui
