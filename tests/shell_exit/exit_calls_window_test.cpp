// The real shell's exit: from the exit request on, the GTK thread runs the exit and serves no more calls
// from other threads, so such a call fails at once instead of holding an exit step that waits for it
// (a step waiting on a job that asks the GTK thread for something). A shell of its own, in a process of
// its own: its exit ends it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "shell/include/gtk_shell.hpp"

namespace velorn::shell {
namespace exit_calls_window_test {

// An exit step's bound (app/src/lib/run_events.hpp).
constexpr std::chrono::seconds k_step_limit{5};

TEST(ShellExit, CallsFromOtherThreadsFailAtOnceOnceTheExitBegan) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    int argc = 1;
    static char name[] = "velorn-test";
    static char* args[] = {name, nullptr};
    char** argv = args;
    auto shell = GtkShell::create(&argc, &argv, {.app_id = "com.velorn.omnidesk.test", .app_name = "Velorn Omnidesk"});
    ASSERT_TRUE(shell);
    // At each run event, as an exit step does: a thread asks the GTK thread something, and the GTK
    // thread waits for that thread within a step's bound.
    std::map<RunEvent::Kind, std::future_status> waited;
    shell->set_run_event_handler([&](const RunEvent& event) {
        std::packaged_task<void()> ask([&] { (void)shell->is_visible("main"); });
        auto answer = ask.get_future();
        std::thread step(std::move(ask));
        waited[event.kind] = answer.wait_for(k_step_limit);
        step.join();
    });
    shell->request_exit(0);
    EXPECT_EQ(shell->run(), 0);
    for (auto kind : {RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(waited[kind], std::future_status::ready);
    }
}

}  // namespace exit_calls_window_test
}  // namespace velorn::shell
