#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/bridge/pip_windows.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace pip_test {

// A frame of acme.bridge in the window `label` whose page has loaded (it holds its page token) and,
// when `announce`, announced itself as the window's page script does.
void pip_frame(test::AppHarness& h, app::ext::ExtState& state, const std::string& label, bool announce) {
    const std::string key = app::ext::ext_frame_new_key();
    app::ext::ext_frame_insert(state, "acme.bridge", label, app::ext::FramePresentation::Pip, key);
    {
        std::lock_guard lock(state.mutex);
        state.frames.at(key).token = "tok-" + key;
    }
    if (!announce) return;
    const auto ready = h.call(
        "ext_frame_ready", OJson{{"extId", "acme.bridge"}, {"key", key}, {"tok", "tok-" + key}}.dump(), label);
    EXPECT_EQ(ready.json, "true");
}

TEST_F(BridgeTest, PictureInPictureWindowsOfExtensions) {
    auto& shell = harness->shell();
    EXPECT_EQ(call("ext_pip_open", OJson{{"extId", "acme.bridge"}}, "pip-acme_bridge").json, R"("forbidden")");
    EXPECT_EQ(call("ext_pip_open", OJson{{"extId", "acme.none"}}).json, R"("uzantı yok")");
    EXPECT_EQ(call("ext_pip_open", OJson{{"extId", "acme.stopped"}}).json, R"("uzantı çalışmıyor")");
    EXPECT_EQ(call("ext_pip_open", OJson{{"extId", "acme.bridge"}, {"opts", {{"page", "settings"}}}}).json,
              R"("sayfa yok")");
    EXPECT_EQ(call("ext_pip_control", OJson{{"extId", "acme.bridge"}, {"action", "size"}}).json, R"("pip_closed")");
    EXPECT_TRUE(call("ext_pip_control", OJson{{"extId", "acme.bridge"}, {"action", "close"}}).resolved);

    // A bad page id falls back to the first page; sizes are clamped; a blank title gives the name.
    const auto opened = call("ext_pip_open", OJson{{"extId", "acme.bridge"},
                                                   {"opts", {{"page", "Main"}, {"width", 5000}, {"height", 50},
                                                             {"title", "   "}, {"x", 10}}}});
    EXPECT_EQ(opened.json, R"("pip-acme_bridge")");
    const auto specs = shell.window_specs();
    const auto it = std::find_if(specs.begin(), specs.end(), [](const auto& s) { return s.label == "pip-acme_bridge"; });
    ASSERT_NE(it, specs.end());
    EXPECT_EQ(it->url, "velorn-app://localhost/pip/acme.bridge/main");
    EXPECT_EQ(it->title, "Bridge Test · PiP");
    EXPECT_EQ(std::pair(it->width, it->height), std::pair(1600, 120));
    EXPECT_FALSE(it->x.has_value());
    EXPECT_TRUE(shell.always_on_top("pip-acme_bridge"));
    // Opening again brings the one window forward.
    EXPECT_EQ(call("ext_pip_open", OJson{{"extId", "acme.bridge"}}).json, R"("pip-acme_bridge")");
    const auto again = shell.window_specs();
    EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const auto& s) { return s.label == "pip-acme_bridge"; }), 1);
    // The window acts for its own extension only; closing it tells every window which extension it was.
    EXPECT_EQ(call("ext_pip_control", OJson{{"extId", "acme.plain"}, {"action", "close"}}, "pip-acme_bridge").json,
              R"("forbidden")");
    EXPECT_EQ(call("ext_pip_control", OJson{{"extId", "acme.bridge"}, {"action", "spin"}}, "pip-acme_bridge").json,
              R"("bad_request")");
    EXPECT_TRUE(call("ext_pip_control", OJson{{"extId", "acme.bridge"}, {"action", "close"}}, "pip-acme_bridge").resolved);
    shell.drain();
    const auto closed = shell.emitted_named("ext:pip-closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed.back().payload, R"("acme.bridge")");
    // A title's hidden characters show as codes: an override cannot reverse the " · PiP" after it.
    EXPECT_EQ(call("ext_pip_open", OJson{{"extId", "acme.bridge"}, {"opts", {{"title", "Clip\u202E\u200B"}}}}).json,
              R"("pip-acme_bridge")");
    const auto titled = shell.window_specs();
    const auto t = std::find_if(titled.rbegin(), titled.rend(), [](const auto& s) { return s.label == "pip-acme_bridge"; });
    ASSERT_NE(t, titled.rend());
    EXPECT_EQ(t->title, "Clip<U+202E><U+200B> · PiP");
    EXPECT_TRUE(call("ext_pip_control", OJson{{"extId", "acme.bridge"}, {"action", "close"}}, "pip-acme_bridge").resolved);
}

// An extension that may no longer run takes its window along: blocked at the service, and any
// extension of a user who signs out; the window of one that still runs stays.
TEST_F(BridgeTest, PictureInPictureWindowsOfExtensionsThatStopGo) {
    auto& shell = harness->shell();
    ASSERT_EQ(call("ext_pip_open", OJson{{"extId", "acme.bridge"}}).json, R"("pip-acme_bridge")");
    ASSERT_EQ(call("ext_pip_open", OJson{{"extId", "acme.plain"}}).json, R"("pip-acme_plain")");
    installs[0]["blocked"] = {{"reason", "kötü amaçlı"}};
    ASSERT_TRUE(service().call("POST", "/__test/ext/state", OJson{{"installs", installs}}.dump()));
    ASSERT_TRUE(call("ext_refresh").resolved);
    shell.drain();
    EXPECT_FALSE(shell.has_window("pip-acme_bridge"));
    EXPECT_TRUE(shell.has_window("pip-acme_plain"));
    ASSERT_TRUE(call("ext_session", OJson{{"token", ""}, {"api", service().base_url()}, {"userId", nullptr}}).resolved);
    shell.drain();
    EXPECT_FALSE(shell.has_window("pip-acme_plain"));
    std::vector<std::string> closed;
    for (const auto& e : shell.emitted_named("ext:pip-closed"))
        if (e.window == "main") closed.push_back(e.payload);
    EXPECT_EQ(closed, (std::vector<std::string>{R"("acme.bridge")", R"("acme.plain")"}));
}

// A host thread that ends runs the sweep while the GTK thread may be waiting for that host: the
// closes are posted, not waited for, and the window still goes once the GTK thread runs them.
TEST_F(BridgeTest, PictureInPictureCloseFromAnotherThreadDoesNotWaitForTheGtkThread) {
    auto& shell = harness->shell();
    ASSERT_EQ(call("ext_pip_open", OJson{{"extId", "acme.bridge"}}).json, R"("pip-acme_bridge")");
    {
        std::lock_guard lock(state->mutex);
        state->registry.at("acme.bridge").blocked = "kötü amaçlı";
    }
    shell.run_window_calls_on_main(true);
    auto swept = std::async(std::launch::async, [&] { app::ext::ext_pip_close_unusable(harness->app()); });
    swept.get();  // the test's thread runs no posted work meanwhile
    EXPECT_EQ(shell.window_calls_unanswered(), 0u);
    EXPECT_TRUE(shell.has_window("pip-acme_bridge"));
    shell.drain();
    shell.run_window_calls_on_main(false);
    EXPECT_FALSE(shell.has_window("pip-acme_bridge"));
    ASSERT_EQ(shell.emitted_named("ext:pip-closed").size(), 1u);
}

// The posted close runs later: an extension running again by then, with its window reopened under the
// same label, keeps the new window.
TEST_F(BridgeTest, PictureInPictureCloseLeavesAWindowReopenedMeanwhile) {
    auto& shell = harness->shell();
    ASSERT_EQ(call("ext_pip_open", OJson{{"extId", "acme.bridge"}}).json, R"("pip-acme_bridge")");
    const auto blocked = [&](std::optional<std::string> reason) {
        std::lock_guard lock(state->mutex);
        state->registry.at("acme.bridge").blocked = std::move(reason);
    };
    blocked("kötü amaçlı");
    shell.run_window_calls_on_main(true);
    auto swept = std::async(std::launch::async, [&] { app::ext::ext_pip_close_unusable(harness->app()); });
    swept.get();
    shell.run_window_calls_on_main(false);
    blocked(std::nullopt);
    pip_frame(*harness, *state, "pip-acme_bridge", true);
    // The user closes the window (its page, asked, lets it go) and a new one opens under its label,
    // before the GTK thread runs the posted close (a command would run it first).
    ASSERT_TRUE(shell.close_window("pip-acme_bridge"));
    const auto asked = shell.emitted_named("ext:pip-close-asked");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].window, "pip-acme_bridge");
    const OJson reply{{"extId", "acme.bridge"}, {"askId", OJson::parse(asked[0].payload)["askId"]}, {"answer", "close"}};
    EXPECT_EQ(call("ext_pip_close_reply", reply, "pip-acme_bridge").json, "true");
    EXPECT_FALSE(shell.has_window("pip-acme_bridge"));
    shell::WindowSpec spec;
    spec.label = "pip-acme_bridge";
    ASSERT_TRUE(shell.open_window(spec));
    shell.drain();
    EXPECT_TRUE(shell.has_window("pip-acme_bridge"));
}

// The user's close waits for the window's page only once a frame of it has announced itself: before
// that (its scripts not run yet) nothing there can hold unsaved changes or hear the question.
TEST_F(BridgeTest, PictureInPictureCloseAsksOnlyAnAnnouncedPage) {
    struct Case {
        const char* name;
        bool frame;
        bool announced;
        bool asks;
    };
    const Case cases[] = {
        {"no frame yet", false, false, false},
        {"frame loading", true, false, false},
        {"frame announced", true, true, true},
    };
    auto& shell = harness->shell();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(call("ext_pip_open", OJson{{"extId", "acme.bridge"}}).json, R"("pip-acme_bridge")");
        if (c.frame) pip_frame(*harness, *state, "pip-acme_bridge", c.announced);
        const std::size_t asked_before = shell.emitted_named("ext:pip-close-asked").size();
        ASSERT_TRUE(shell.close_window("pip-acme_bridge"));
        const auto asked = shell.emitted_named("ext:pip-close-asked");
        EXPECT_EQ(asked.size(), asked_before + (c.asks ? 1 : 0));
        EXPECT_EQ(shell.has_window("pip-acme_bridge"), c.asks);
        if (!c.asks) continue;
        const OJson reply{{"extId", "acme.bridge"}, {"askId", OJson::parse(asked.back().payload)["askId"]}, {"answer", "close"}};
        // Only the window asked answers: neither the main window nor another extension's window
        // closes it, and an answer the question has not is refused.
        for (const char* other : {"main", "pip-acme_plain", "pip-acme_bridge2"})
            EXPECT_EQ(call("ext_pip_close_reply", reply, other).json, R"("forbidden")") << other;
        OJson odd = reply;
        odd["answer"] = "later";
        EXPECT_EQ(call("ext_pip_close_reply", odd, "pip-acme_bridge").json, R"("bad_request")");
        EXPECT_TRUE(shell.has_window("pip-acme_bridge"));
        EXPECT_EQ(call("ext_pip_close_reply", reply, "pip-acme_bridge").json, "true");
        EXPECT_FALSE(shell.has_window("pip-acme_bridge"));
    }
}

}  // namespace pip_test
}  // namespace velorn::test_ext_bridge
