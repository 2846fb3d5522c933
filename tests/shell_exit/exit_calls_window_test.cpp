// The real shell's exit: from the exit request on, the GTK thread runs the exit and serves no more calls
// from other threads, so such a call fails at once instead of holding an exit step that waits for it
// (a step waiting on a job that asks the GTK thread for something). A shell of its own, in a process of
// its own: its exit ends it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "shell/include/global_shortcuts.hpp"
#include "shell/include/gtk_shell.hpp"

namespace velorn::shell {
namespace exit_calls_window_test {

// An exit step's bound (app/src/startup/run_events.hpp).
constexpr std::chrono::seconds k_step_limit{5};

TEST(ShellExit, CallsFromOtherThreadsFailAtOnceOnceTheExitBegan) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    int argc = 1;
    static char name[] = "velorn-test";
    static char* args[] = {name, nullptr};
    char** argv = args;
    auto shell = GtkShell::create(&argc, &argv, {.app_id = "com.velorn.omnidesk.test", .app_name = "Velorn Omnidesk"});
    ASSERT_TRUE(shell);
    auto keys = keybinder_global_shortcuts(*shell);
    // The shell's own calls and those of the global shortcuts, which wait for the GTK thread too.
    const std::map<std::string, std::function<void()>> asks = {
        {"window", [&] { (void)shell->is_visible("main"); }},
        {"shortcuts", [&] { (void)keys->available(); }},
    };
    // At each run event, as an exit step does: a thread asks the GTK thread something, and the GTK
    // thread waits for that thread within a step's bound.
    std::map<std::pair<RunEvent::Kind, std::string>, std::future_status> waited;
    shell->set_run_event_handler([&](const RunEvent& event) {
        for (const auto& [what, call] : asks) {
            std::packaged_task<void()> ask(call);
            auto answer = ask.get_future();
            std::thread step(std::move(ask));
            waited[{event.kind, what}] = answer.wait_for(k_step_limit);
            step.join();
        }
    });
    shell->request_exit(0);
    EXPECT_EQ(shell->run(), 0);
    for (auto kind : {RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}) {
        for (const auto& [what, call] : asks) {
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " " + what);
            EXPECT_EQ((waited[{kind, what}]), std::future_status::ready);
        }
    }
}

}  // namespace exit_calls_window_test
}  // namespace velorn::shell
