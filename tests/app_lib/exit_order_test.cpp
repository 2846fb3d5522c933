// The application's stop as main runs it before anything the application holds goes: a command under
// way ends while the application still is, a call that comes at the stop starts nothing, and work
// posted to the GTK thread does not run once the stop began.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/src/ipc_guard/ipc_guard.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/dispatcher.hpp"
#include "app/src/share/exit.hpp"
#include "core/src/ctx/pending.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"

namespace velorn::test {
namespace {

using app::lib::CommandContext;
using app::lib::CommandResult;
using app::lib::CommandTable;
using app::lib::Reply;

constexpr const char* k_late = "exit-order:late";

shell::InvokeCall main_call(std::string command) {
    shell::InvokeCall call;
    call.command = std::move(command);
    call.window_label = "main";
    call.page_url = "velorn-app://localhost/index.html";
    call.headers = {{"origin", "velorn-app://localhost"}};
    call.body = "{}";
    return call;
}

// The stop began: the sharing side refuses its commands (the stop's own first steps are done by then).
bool stop_began(app::lib::App& app) { return !app::share::ShareCommandPlace(app); }

// A command of the application's own table, held by the test until it lets it go; then it reaches the
// application (an event) and answers.
struct Held {
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    std::atomic<bool> began{false};

    void wait() {
        began = true;
        gone.wait();
    }
};

struct UnderWayCase {
    const char* mode;
    const char* command;
    void (*add)(CommandTable& table, const char* command, Held& held);
};

void PrintTo(const UnderWayCase& c, std::ostream* os) { *os << c.mode; }

class ExitOrderUnderWay : public ::testing::TestWithParam<UnderWayCase> {};

TEST_P(ExitOrderUnderWay, TheStopWaitsForTheCommandWhileTheApplicationStillIs) {
    const UnderWayCase& c = GetParam();
    AppHarness h;
    Held held;
    CommandTable table;
    c.add(table, c.command, held);
    app::lib::Dispatcher dispatcher(h.app(), table);
    app::ipc_guard::IpcGuard guard(dispatcher);
    h.shell().set_invoke_handler(&guard);

    auto under_way = h.shell().begin(main_call(c.command));
    ASSERT_TRUE(core_task::eventually([&] { return held.began.load(); }, std::chrono::seconds(30)));
    std::atomic<bool> seen{false};
    std::thread releaser([&] {
        seen = core_task::eventually([&] { return stop_began(h.app()); }, std::chrono::seconds(30));
        held.go.set_value();
    });
    h.application().stop();
    // Looked at before the test's thread runs any posted work: all of it happened within the stop.
    const bool answered_in_stop = under_way.answered();
    const auto reached = h.shell().emitted_named(k_late).size();
    releaser.join();
    ASSERT_TRUE(seen.load()) << "the stop never began";
    EXPECT_TRUE(answered_in_stop) << "the stop returned with the command still under way";
    EXPECT_EQ(reached, 1u) << "the command's continuation did not run within the stop";
    const auto answer = under_way.wait();
    EXPECT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(answer.json, "\"done\"");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ExitOrderUnderWay,
    ::testing::Values(
        UnderWayCase{"async", "auth_token_get",
                     [](CommandTable& table, const char* command, Held& held) {
                         app::lib::add_async(
                             table, command, [&held](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
                                 co_await app::lib::run_blocking([&held] {
                                     held.wait();
                                     return CommandResult(Reply());
                                 });
                                 ctx.app().emit_all(k_late, {});
                                 co_return Reply(app::lib::ReplyJson("done"));
                             });
                     }},
        UnderWayCase{"blocking", "program_installed_list",
                     [](CommandTable& table, const char* command, Held& held) {
                         app::lib::add_blocking(table, command, [&held](CommandContext& ctx) -> CommandResult {
                             held.wait();
                             ctx.app().emit_all(k_late, {});
                             return Reply(app::lib::ReplyJson("done"));
                         });
                     }},
        UnderWayCase{"started", "auth_token_clear",
                     [](CommandTable& table, const char* command, Held& held) {
                         app::lib::add_started(&app::lib::App::runtime, table, command,
                                               [&held](CommandContext& ctx, app::lib::Finish finish) {
                                                   app::lib::App& app = ctx.app();
                                                   std::thread([&held, &app, finish] {
                                                       held.wait();
                                                       app.emit_all(k_late, {});
                                                       finish(Reply(app::lib::ReplyJson("done")));
                                                   }).detach();
                                               });
                     }}),
    [](const auto& p) { return std::string(p.param.mode); });

// Calls of every mode that come once the stop began are answered at once and run nothing.
TEST(ExitOrder, CallsAtTheStopAreAnsweredNotReady) {
    AppHarness h;
    h.application().stop();
    for (const char* command : {"app_show", "program_installed_list", "auth_token_get", "redis_get"}) {
        SCOPED_TRACE(command);
        auto call = h.shell().begin(main_call(command));
        EXPECT_TRUE(call.answered()) << "the call started";
        const auto answer = call.wait();
        EXPECT_FALSE(answer.resolved) << answer.json;
        EXPECT_EQ(answer.json, "\"not_ready\"");
    }
}

// Work posted to the GTK thread, before the stop without having run or after it, never runs: a window
// it would open does not open.
TEST(ExitOrder, WorkPostedToTheGtkThreadDoesNotRunOnceTheStopBegan) {
    AppHarness h;
    h.shell().drain();
    std::atomic<int> ran{0};
    auto open_late = [&h, &ran](std::string label) {
        return [&h, &ran, label] {
            ++ran;
            shell::WindowSpec spec;
            spec.label = label;
            spec.url = "velorn-app://localhost/index.html";
            (void)h.app().windows().open_window(spec);
        };
    };
    h.app().main_thread().post(open_late("late-before"));
    std::thread([&] { h.app().main_thread().post(open_late("late-other-thread")); }).join();
    h.application().stop();
    h.app().main_thread().post(open_late("late-after"));
    h.shell().drain();
    EXPECT_EQ(ran.load(), 0);
    for (const char* label : {"late-before", "late-other-thread", "late-after"})
        EXPECT_FALSE(h.shell().has_window(label)) << label;
}

// A command that waits for work it posted to the GTK thread ends within the stop, its work unrun (the
// stop does not wait out its bound for it, and the continuation does not run after it).
TEST(ExitOrder, ACommandWaitingForTheGtkThreadEndsWithinTheStop) {
    AppHarness h;
    std::atomic<bool> posted{false};
    std::atomic<bool> ran{false};
    CommandTable table;
    app::lib::add_async(table, "auth_token_get",
                        [&](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
                            auto done = std::make_shared<core::ctx::Completer<bool>>();
                            auto on_gtk = done->pending();
                            ctx.app().main_thread().post([done = std::move(done), &ran] {
                                ran = true;
                                done->set(true);
                            });
                            posted = true;
                            auto joined = co_await core::ctx::async_join(std::move(on_gtk));
                            co_return Reply(app::lib::ReplyJson(joined.has_value() ? "ran" : "dropped"));
                        });
    app::lib::Dispatcher dispatcher(h.app(), table);
    app::ipc_guard::IpcGuard guard(dispatcher);
    h.shell().set_invoke_handler(&guard);

    auto waiting = h.shell().begin(main_call("auth_token_get"));
    ASSERT_TRUE(core_task::eventually([&] { return posted.load(); }, std::chrono::seconds(30)));
    h.application().stop();
    EXPECT_TRUE(waiting.answered()) << "the stop returned with the command still under way";
    const auto answer = waiting.wait();
    EXPECT_TRUE(answer.resolved) << answer.json;
    EXPECT_EQ(answer.json, "\"dropped\"");
    EXPECT_FALSE(ran.load());
}

// A command that does not end within the stop's wait leaves it saying so (main then ends the process
// without tearing down), and the stop says so again when called again.
TEST(ExitOrder, ACommandOutlastingTheWaitFailsTheStop) {
    AppHarness h;
    Held held;
    CommandTable table;
    app::lib::add_blocking(table, "program_installed_list", [&held](CommandContext&) -> CommandResult {
        held.wait();
        return Reply(app::lib::ReplyJson("done"));
    });
    app::lib::Dispatcher dispatcher(h.app(), table);
    app::ipc_guard::IpcGuard guard(dispatcher);
    h.shell().set_invoke_handler(&guard);

    auto under_way = h.shell().begin(main_call("program_installed_list"));
    ASSERT_TRUE(core_task::eventually([&] { return held.began.load(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(h.application().stop());
    EXPECT_EQ(h.app().command_places()->under_way(), std::vector<std::string>{"program_installed_list"});
    EXPECT_FALSE(h.application().stop());
    held.go.set_value();
    const auto answer = under_way.wait();
    EXPECT_EQ(answer.json, "\"done\"");
    EXPECT_TRUE(h.app().command_places()->commands_ended(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velorn::test
