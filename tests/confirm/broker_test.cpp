#include "app/src/confirm/broker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/src/confirm/broker_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/main_window.hpp"
#include "platform/fake/fixed_folders.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/peer_injection.hpp"

namespace {

using namespace velorn;
using namespace std::chrono_literals;
using nlohmann::json;
using test::AppHarness;

// Runs the user-interface thread's work until `p` has its answer (bounded).
bool settle(AppHarness& h, const core::ctx::Pending<bool>& p) {
    for (int i = 0; i < 400 && !p.is_ready(); ++i) {
        h.shell().drain();
        std::this_thread::sleep_for(5ms);
    }
    return p.is_ready();
}

bool wait_ready(const core::ctx::Pending<bool>& p) {
    for (int i = 0; i < 400 && !p.is_ready(); ++i) std::this_thread::sleep_for(5ms);
    return p.is_ready();
}

app::confirm::ConfirmTexts texts() { return {"t", "m", "ok", "no", app::confirm::Severity::Warning}; }

TEST(ConfirmBroker, JobAnsweredThroughTheDialog) {
    AppHarness h;
    h.shell().answer_dialogs_with("ok");
    const nlohmann::ordered_json data = {
        {"host", "h"}, {"port", 22}, {"keyType", "ssh-ed25519"}, {"fingerprint", "SHA256:x"}};
    auto answer = app::confirm::confirm_ask_job(h.app(), "ssh_host_key", data, 120s);

    auto announced = h.shell().emitted_named("security:confirm");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].window, "main");
    const json request = json::parse(announced[0].payload);
    EXPECT_EQ(request["kind"], "ssh_host_key");
    EXPECT_EQ(request["timeoutSecs"], 120);
    EXPECT_EQ(request["expiresAt"], h.clock().unix_millis() + 120'000);
    // The question's members reach the page in the asker's order.
    EXPECT_EQ(nlohmann::ordered_json::parse(announced[0].payload)["data"].dump(), data.dump());
    const auto listed = nlohmann::ordered_json::parse(h.call("security_confirm_pending").json);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"].get<std::string>(), request["id"].get<std::string>());
    EXPECT_EQ(listed[0]["data"].dump(), data.dump());

    ASSERT_TRUE(settle(h, answer));
    EXPECT_EQ(answer.join(), true);
    auto closed = h.shell().emitted_named("security:confirm-closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(json::parse(closed[0].payload), request["id"]);
    EXPECT_EQ(h.call("security_confirm_pending").json, "[]");
}

TEST(ConfirmBroker, JobTimesOutAsRefusal) {
    AppHarness h;
    h.shell().answer_dialogs_with("ok");  // never reached: the user-interface thread does not run
    auto answer = app::confirm::confirm_ask_job(h.app(), "agent_job", json{{"jobKind", "ssh_exec"}}, 30ms);
    ASSERT_TRUE(wait_ready(answer));
    EXPECT_EQ(answer.join(), false);
    const auto request = json::parse(h.shell().emitted_named("security:confirm").at(0).payload);
    EXPECT_EQ(request["timeoutSecs"], 0);
    EXPECT_EQ(request["expiresAt"], h.clock().unix_millis() + 30);
    const auto closed = h.shell().emitted_named("security:confirm-closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(json::parse(closed[0].payload), request["id"]);
    EXPECT_EQ(h.call("security_confirm_pending").json, "[]");
    h.shell().drain();  // the late dialog work changes nothing
    EXPECT_EQ(app::confirm::open_dialog_count(), 0);
}

TEST(ConfirmBroker, JobRefusedWithoutMainWindow) {
    AppHarness h(AppHarness::Options{.open_main = false});
    h.shell().answer_dialogs_with("ok");
    auto answer = app::confirm::confirm_ask_job(h.app(), "agent_job", json::object(), 90s);
    ASSERT_TRUE(answer.is_ready());
    EXPECT_EQ(answer.join(), false);
    EXPECT_TRUE(h.shell().emitted_named("security:confirm").empty());
    EXPECT_TRUE(h.app().states().get<app::confirm::ConfirmBrokerState>()->pending().empty());
}

TEST(ConfirmBroker, SecondWaiterForTheSameQuestionGetsTheSameAnswer) {
    AppHarness h;
    h.shell().answer_dialogs_with("ok");
    h.shell().answer_dialogs_with(std::nullopt);  // a second dialog would say no
    json data = {{"host", "h"}, {"fingerprint", "SHA256:x"}};
    auto first = app::confirm::confirm_ask_job(h.app(), "ssh_host_key", data, 60s);
    auto second = app::confirm::confirm_ask_job(h.app(), "ssh_host_key", data, 60s);
    auto other = app::confirm::confirm_ask_job(h.app(), "ssh_host_key", json{{"host", "g"}}, 60s);
    EXPECT_EQ(h.shell().emitted_named("security:confirm").size(), 2u);
    ASSERT_TRUE(settle(h, first) && settle(h, second) && settle(h, other));
    EXPECT_EQ(first.join(), true);
    EXPECT_EQ(second.join(), true);
    EXPECT_EQ(other.join(), false);
}

// A caller's way to give a question up, fired by the test.
class TestStop {
  public:
    app::confirm::GiveUp give_up() {
        return [this](std::function<void()> end) {
            std::lock_guard lock(m_mutex);
            m_end = std::move(end);
            return std::shared_ptr<void>();
        };
    }
    void stop() {
        std::function<void()> end;
        {
            std::lock_guard lock(m_mutex);
            end = std::move(m_end);
        }
        if (end) end();
    }

  private:
    std::mutex m_mutex;
    std::function<void()> m_end;
};

// A host-key question two callers share stays on screen while either still waits: the first to give up
// leaves it to the other, whose answer it stays; only once both have given up does it close as a no.
TEST(ConfirmBroker, ASharedQuestionClosesOnlyOnceEveryCallerGaveUp) {
    for (const bool second_gives_up : {false, true}) {
        SCOPED_TRACE(second_gives_up ? "both give up" : "the second answers");
        AppHarness h;
        h.shell().hold_messages(true);
        const json data = {{"host", "h"}, {"fingerprint", "SHA256:x"}};
        TestStop first_stop, second_stop;
        auto first = app::confirm::confirm_ask_job(h.app(), "ssh_host_key", data, 60s, first_stop.give_up());
        auto second = app::confirm::confirm_ask_job(h.app(), "ssh_host_key", data, 60s, second_stop.give_up());
        ASSERT_TRUE(h.shell().wait_held_messages(1));
        ASSERT_EQ(h.shell().held_messages(), 1u);

        first_stop.stop();
        h.shell().drain();
        EXPECT_EQ(h.shell().held_messages(), 1u) << "the question closed for the caller still waiting";
        EXPECT_EQ(h.shell().closed_messages(), 0u);
        EXPECT_FALSE(second.is_ready());
        EXPECT_TRUE(h.shell().emitted_named("security:confirm-closed").empty());

        if (second_gives_up) {
            second_stop.stop();
            ASSERT_TRUE(settle(h, second));
            EXPECT_EQ(h.shell().closed_messages(), 1u);
            EXPECT_EQ(h.shell().held_messages(), 0u);
        } else {
            h.shell().answer_held(true);
        }
        ASSERT_TRUE(settle(h, second));
        EXPECT_EQ(second.join(), !second_gives_up);
        EXPECT_EQ(first.join(), !second_gives_up);  // one answer for both; the ssh caller reads its own no
        EXPECT_EQ(h.shell().emitted_named("security:confirm-closed").size(), 1u);
    }
}

// Two jobs that look alike are two approvals: one "allow" never runs both.
TEST(ConfirmBroker, EachJobIsAskedOnItsOwn) {
    AppHarness h;
    h.shell().answer_dialogs_with("ok");
    h.shell().answer_dialogs_with(std::nullopt);
    const nlohmann::ordered_json data = {{"jobKind", "ssh_exec"}, {"connectionName", "prod"}, {"target", "u@h:22"},
                                         {"fields", {{"command", "rm -rf /srv/cache"}}}, {"reason", nullptr}};
    auto first = app::confirm::confirm_ask_job(h.app(), "agent_job", data, 60s);
    auto second = app::confirm::confirm_ask_job(h.app(), "agent_job", data, 60s);
    EXPECT_EQ(h.shell().emitted_named("security:confirm").size(), 2u);
    ASSERT_TRUE(settle(h, first) && settle(h, second));
    EXPECT_EQ(first.join(), true);
    EXPECT_EQ(second.join(), false);
}

TEST(ConfirmBroker, PendingSortedByExpiry) {
    AppHarness h;
    auto a = app::confirm::confirm_ask_job(h.app(), "agent_job", json{{"n", 1}}, 90s);
    auto b = app::confirm::confirm_ask_job(h.app(), "agent_job", json{{"n", 2}}, 30s);
    auto c = app::confirm::confirm_ask_job(h.app(), "agent_job", json{{"n", 3}}, 60s);
    const json listed = json::parse(h.call("security_confirm_pending").json);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["data"]["n"], 2);
    EXPECT_EQ(listed[1]["data"]["n"], 3);
    EXPECT_EQ(listed[2]["data"]["n"], 1);
    ASSERT_TRUE(settle(h, a) && settle(h, b) && settle(h, c));  // an empty answer queue says no
    EXPECT_FALSE(a.join().value());
}

TEST(ConfirmBroker, AskWaitsForTheGateAndTimesOutThere) {
    AppHarness h;
    h.shell().answer_dialogs_with("ok");
    auto first = app::confirm::confirm_ask(h.app(), texts(), 60s);
    auto second = app::confirm::confirm_ask(h.app(), texts(), 20ms);  // waits behind the first dialog
    ASSERT_TRUE(wait_ready(second));
    EXPECT_EQ(second.join(), false);
    ASSERT_TRUE(settle(h, first));
    EXPECT_EQ(first.join(), true);
}

// Any caller's texts reach the dialog without characters that hide, reorder or end what it says.
TEST(ConfirmBroker, TheDialogShowsNoHidingCharacters) {
    AppHarness h;
    h.shell().answer_dialogs_with(std::nullopt);
    const std::string nul("\0", 1);
    app::confirm::ConfirmTexts t{"Allow\nphone\u202E?", "Phone " + nul + "wants\nto see\tthe screen\u2066.",
                                 "Allow\u200B", "Deny\x01", app::confirm::Severity::Error};
    auto answer = app::confirm::confirm_ask(h.app(), t, 60s);
    ASSERT_TRUE(settle(h, answer));
    const auto shown = h.shell().messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Allow<U+000A>phone<U+202E>?");
    EXPECT_EQ(shown[0].message, "Phone <U+0000>wants\nto see\tthe screen<U+2066>.");
    EXPECT_EQ(shown[0].ok_label, "Allow<U+200B>");
    EXPECT_EQ(shown[0].cancel_label, "Deny<U+0001>");
    EXPECT_EQ(shown[0].kind, shell::MessageDialogSpec::Kind::Error);
}

// While a peer's input is injected here, the confirm button may be the peer's click: it does not answer
// and the dialog stays open; the cancel button still does. Once the injection ends the user's OK counts.
TEST(ConfirmBroker, ApprovalsWaitWhileAPeerDrivesTheInput) {
    AppHarness h;
    h.shell().hold_messages(true);
    const auto shown = [&](std::size_t n) {
        return test::core_task::eventually([&] {
            h.shell().drain();
            return h.shell().held_messages() == n;
        });
    };
    const auto asks = [&](int i) {
        switch (i) {
            case 0:
                return app::confirm::confirm_ask_job(
                    h.app(), "ssh_host_key",
                    {{"host", "h"}, {"port", 22}, {"keyType", "ssh-ed25519"}, {"fingerprint", "SHA256:x"}}, 120s);
            case 1:
                return app::confirm::confirm_ask_job(h.app(), "agent_job", json{{"jobKind", "ssh_exec"}}, 120s);
            default:
                return app::confirm::confirm_ask(h.app(), texts(), 120s);
        }
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto injecting = velorn::test::start_peer_injection();
        ASSERT_TRUE(injecting) << injecting.error().text();

        auto refused = asks(i);
        ASSERT_TRUE(shown(1));
        // The held button says why, in the interface's language.
        EXPECT_EQ(h.shell().messages().back().ok_held_text, "Klavye ve fare başka bir cihazdan kullanılırken onay verilemez");
        h.shell().answer_held(true);
        h.shell().drain();
        EXPECT_EQ(h.shell().held_messages(), 1u);
        EXPECT_FALSE(refused.is_ready());
        h.shell().answer_held(false);
        ASSERT_TRUE(settle(h, refused));
        EXPECT_EQ(refused.join(), false);

        auto approved = asks(i);
        ASSERT_TRUE(shown(1));
        h.shell().answer_held(true);
        h.shell().drain();
        EXPECT_FALSE(approved.is_ready());
        injecting->finish();
        h.shell().answer_held(true);
        ASSERT_TRUE(settle(h, approved));
        EXPECT_EQ(approved.join(), true);
    }
}

TEST(ConfirmBroker, AskWithoutBrokerStateRefuses) {
    AppHarness h(AppHarness::Options{.run_setup = false});
    auto answer = app::confirm::confirm_ask(h.app(), texts(), 60s);
    ASSERT_TRUE(answer.is_ready());
    EXPECT_EQ(answer.join(), false);
}

// Dialogs the test answers by hand, so one can stay on screen.
class HeldDialogs final : public shell::Dialogs {
  public:
    void message(shell::MessageDialogSpec spec, std::function<void(bool)> done) override {
        std::lock_guard lock(m_mutex);
        m_titles.push_back(spec.title);
        m_open.push_back(std::move(done));
    }
    void pick_folder(shell::FileDialogSpec, std::function<void(std::optional<std::string>)> d) override {
        d(std::nullopt);
    }
    void pick_file(shell::FileDialogSpec, std::function<void(std::optional<std::string>)> d) override {
        d(std::nullopt);
    }
    void save_file(shell::FileDialogSpec, std::function<void(std::optional<std::string>)> d) override {
        d(std::nullopt);
    }
    std::size_t shown() {
        std::lock_guard lock(m_mutex);
        return m_open.size();
    }
    void answer(std::size_t i, bool ok) {
        std::function<void(bool)> done;
        {
            std::lock_guard lock(m_mutex);
            done = m_open.at(i);
        }
        done(ok);
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_titles;
    std::vector<std::function<void(bool)>> m_open;
};

TEST(ConfirmBroker, TimedOutDialogFreesTheGateAndTheCount) {
    test::TempDir root;
    platform::FixedFolders folders(root.path());
    std::string error;
    auto runtime = core::ctx::Runtime::start({.thread_name = "confirm-test", .workers = 1}, &error);
    ASSERT_TRUE(runtime) << error;
    test::FakeShell shell;
    HeldDialogs dialogs;
    app::lib::ShellServices services{.windows = &shell, .events = &shell, .main_thread = &shell,
                                     .dialogs = &dialogs};
    app::lib::App app({.dirs = app::lib::AppDirs::resolve(folders),
                       .shell = services,
                       .runtime = runtime->handle(),
                       .folders = &folders});
    app.states().manage(std::make_shared<app::confirm::ConfirmBrokerState>());

    auto first = app::confirm::confirm_ask(app, texts(), 50ms);
    for (int i = 0; i < 400 && dialogs.shown() == 0; ++i) {
        shell.drain();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(dialogs.shown(), 1u);
    ASSERT_TRUE(wait_ready(first));  // still on screen, but the wait is over
    EXPECT_EQ(first.join(), false);
    EXPECT_EQ(app::confirm::open_dialog_count(), 0);

    auto second = app::confirm::confirm_ask(app, texts(), 60s);
    for (int i = 0; i < 400 && dialogs.shown() < 2; ++i) {
        shell.drain();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(dialogs.shown(), 2u);  // beside the first one
    EXPECT_EQ(app::confirm::open_dialog_count(), 1);
    dialogs.answer(0, true);  // the late answer of the first dialog is ignored
    EXPECT_FALSE(second.is_ready());
    dialogs.answer(1, true);
    ASSERT_TRUE(wait_ready(second));
    EXPECT_EQ(second.join(), true);
    EXPECT_EQ(app::confirm::open_dialog_count(), 0);
    runtime.reset();
}

// After the exit no dialog shows: questions waiting for the gate behind an open one, and one asked
// afterwards, answer no without a dialog, and a job's question that ends then tells the application
// nothing.
TEST(ConfirmBroker, NoDialogShowsAfterTheExit) {
    AppHarness h;
    h.shell().hold_messages(true);
    auto open = app::confirm::confirm_ask(h.app(), texts(), 60s);
    ASSERT_TRUE(h.shell().wait_held_messages(1));
    auto waiting = app::confirm::confirm_ask(h.app(), texts(), 60s);
    auto job = app::confirm::confirm_ask_job(h.app(), "agent_job", json{{"n", 1}}, 60s);
    const auto shown = h.shell().messages().size();
    const auto closed = h.shell().emitted_named("security:confirm-closed").size();

    h.application().stop();
    h.shell().answer_held(false);  // the open dialog ends, as the shell ends it at the exit
    auto later = app::confirm::confirm_ask(h.app(), texts(), 60s);
    for (auto* question : {&open, &waiting, &job, &later}) {
        ASSERT_TRUE(settle(h, *question));
        EXPECT_EQ(question->join(), false);
    }
    h.shell().drain();
    EXPECT_EQ(h.shell().messages().size(), shown) << "a dialog showed after the exit";
    EXPECT_EQ(h.shell().held_messages(), 0u);
    EXPECT_EQ(h.shell().emitted_named("security:confirm-closed").size(), closed);
}

}  // namespace
