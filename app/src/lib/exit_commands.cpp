// The two commands that end the application.

#include "app/src/lib/exit_commands.hpp"

#include <mutex>

#include "app/src/lib/command_register.hpp"
#include "app/src/lib/exit_marker.hpp"

namespace velorn::app::lib {
namespace {

CommandResult app_quit(CommandContext& ctx) {
    ctx.app().control().request_exit(0);
    return Reply();
}

}  // namespace

void restart_app(App& app, CommandCall call) {
    static std::mutex parked_mutex;
    static std::vector<std::shared_ptr<shell::Resolver>> parked;
    {
        std::lock_guard lock(parked_mutex);
        parked.push_back(call.resolver);
    }
    if (app.exit_hooks().crash_mark_clean_exit) app.exit_hooks().crash_mark_clean_exit();
    write_exit_marker(app.dirs().runtime, app.clock());
    app.control().restart();
}

void register_exit_commands(CommandTable& t) {
    add_sync(t, "app_quit", app_quit);
    // The page gets no answer: the process is replaced.
    t.add("app_restart", CommandMode::Sync, [](App& app, CommandCall call) { restart_app(app, std::move(call)); });
}

}  // namespace velorn::app::lib
