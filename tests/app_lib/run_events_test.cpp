// Run events, window events and the tray: the exit, close-to-tray, the KVM indicator, program views.

#include "app/src/startup/run_events.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/src/lib/exit_marker.hpp"
#include "app/src/lib/tray_menu.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test {
namespace {

using Kind = shell::WindowEvent::Kind;

TEST(CloseToTray, MainWindowHidesAndSaysSoOnce) {
    AppHarness h;
    ASSERT_TRUE(h.shell().close_window("main"));
    EXPECT_TRUE(h.shell().has_window("main"));
    EXPECT_FALSE(h.shell().visible("main"));
    ASSERT_TRUE(h.shell().show_window("main"));
    ASSERT_TRUE(h.shell().close_window("main"));
    EXPECT_FALSE(h.shell().visible("main"));
    const auto notes = h.shell().notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, "Velorn arka planda çalışıyor");
    // The tray brings it back.
    h.shell().tray_menu("show");
    EXPECT_TRUE(h.shell().visible("main"));
}

TEST(CloseToTray, IndicatorStaysAndOtherWindowsClose) {
    AppHarness h;
    for (const char* label : {"kvm-indicator", "KVM-indicator", "pip-core"}) {
        shell::WindowSpec s;
        s.label = label;
        ASSERT_TRUE(h.shell().open_window(s));
        ASSERT_TRUE(h.shell().close_window(label));
    }
    EXPECT_TRUE(h.shell().has_window("kvm-indicator"));
    EXPECT_FALSE(h.shell().has_window("KVM-indicator"));
    EXPECT_FALSE(h.shell().has_window("pip-core"));
}

TEST(PipWindows, EachClosedWindowIsAnnouncedOnce) {
    AppHarness h;
    for (const char* label : {"pip-core", "pip-ext.sample-7"}) {
        shell::WindowSpec s;
        s.label = label;
        ASSERT_TRUE(h.shell().open_window(s));
    }
    h.shell().clear_events();
    ASSERT_TRUE(h.shell().focus_window("pip-core"));
    ASSERT_TRUE(h.shell().close_window("pip-core"));
    ASSERT_TRUE(h.shell().close_window("pip-ext.sample-7"));
    const auto core = h.shell().emitted_named("pip:core-closed");
    const auto ext = h.shell().emitted_named("ext:pip-closed");
    // The main window hears each close once; focusing emitted nothing.
    auto at_main = [](const std::vector<EmittedEvent>& events) {
        std::vector<std::string> payloads;
        for (const auto& e : events)
            if (e.window == "main") payloads.push_back(e.payload);
        return payloads;
    };
    EXPECT_EQ(at_main(core), std::vector<std::string>{"null"});
    EXPECT_EQ(at_main(ext), std::vector<std::string>{R"("ext.sample-7")"});
}

TEST(Tray, MenuAndIcon) {
    AppHarness h;
    const auto tray = h.shell().tray_spec();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->id, "main");
    EXPECT_EQ(tray->tooltip, "Velorn Omnidesk");
    ASSERT_EQ(tray->items.size(), 2u);
    EXPECT_EQ(tray->items[0].id, "show");
    EXPECT_EQ(tray->items[0].text, "Velorn'yı Aç");
    EXPECT_EQ(tray->items[1].id, "quit");
    EXPECT_EQ(tray->items[1].text, "Çıkış");

    // Visible and focused: activating the icon hides the window; visible but behind: it comes forward.
    ASSERT_TRUE(h.shell().focus_window("main"));
    h.shell().tray_activate();
    EXPECT_FALSE(h.shell().visible("main"));
    h.shell().tray_activate();
    EXPECT_TRUE(h.shell().visible("main"));
    h.shell().set_focused("main", false);
    h.shell().tray_activate();
    EXPECT_TRUE(h.shell().visible("main"));

    h.shell().tray_menu("quit");
    EXPECT_EQ(h.shell().exit_requests(), std::vector<int>{0});
}

TEST(Exit, RequestWritesTheMarkerAndTheKvmTeardownRunsOnce) {
    AppHarness h;
    int teardowns = 0;
    std::vector<std::string> order;
    auto& hooks = h.app().exit_hooks();
    hooks.kvm_shutdown = [&] { ++teardowns; };
    hooks.ext_questions_end = [&] { order.push_back("questions"); };
    hooks.program_logins_end = [&] { order.push_back("logins"); };
    hooks.sql_sessions_end = [&] { order.push_back("sql"); };
    hooks.wake_locks_end = [&] { order.push_back("wake locks"); };
    hooks.mic_stop = [&] { order.push_back("mic"); };
    hooks.audio_stop = [&] { order.push_back("audio"); };
    hooks.link_shutdown_all = [&] { order.push_back("links"); };
    hooks.files_stop_all = [&] { order.push_back("files"); };
    hooks.caps_publisher_stop = [&] { order.push_back("caps"); };
    hooks.crash_mark_clean_exit = [&] { order.push_back("crash"); };
    hooks.program_ui_stop_all = [&] { order.push_back("ui"); };
    hooks.program_bg_on_exit = [&] { order.push_back("bg"); };

    h.shell().request_exit(0);
    h.shell().request_exit(0);
    const auto marker = h.app().dirs().runtime / app::lib::k_exit_marker_name;
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = app::lib::parse_exit_marker(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(static_cast<std::int64_t>(parsed->unix_ms), h.clock().unix_millis());
    EXPECT_EQ(teardowns, 1);
    EXPECT_TRUE(order.empty());

    h.shell().finish_exit();
    EXPECT_EQ(teardowns, 1);
    EXPECT_EQ(order, (std::vector<std::string>{"questions", "logins", "sql", "wake locks", "mic", "audio", "links", "files", "caps", "crash", "ui", "bg"}));
}

TEST(Exit, ExitWithoutRequestStillTearsDownOnce) {
    AppHarness h;
    int teardowns = 0;
    h.app().exit_hooks().kvm_shutdown = [&] { ++teardowns; };
    h.shell().finish_exit();
    EXPECT_EQ(teardowns, 1);
    EXPECT_FALSE(std::filesystem::exists(h.app().dirs().runtime / app::lib::k_exit_marker_name));
}

TEST(Exit, EveryStepIsBounded) {
    AppHarness h;
    // The stuck step outlives the case on the thread it was left on: it holds its own share of the
    // release, never a reference into this frame.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    bool later_step_ran = false;
    h.app().exit_hooks().mic_stop = [released] { released.wait(); };
    h.app().exit_hooks().audio_stop = [&] { later_step_ran = true; };
    h.shell().finish_exit();
    EXPECT_TRUE(later_step_ran);
    EXPECT_TRUE(h.application().run_events().exit_incomplete());
    release->set_value();
}

TEST(WindowEvents, ProgramViewsFollowTheMainWindow) {
    AppHarness h;
    for (const char* label : {"prog-a", "prog-b", "prog-", "other"}) {
        shell::WindowSpec s;
        s.label = label;
        ASSERT_TRUE(h.shell().open_window(s));
    }
    h.app().feature_hooks().visible_program_views = [] { return std::set<std::string>{"a"}; };
    shell::WindowEvent focus_lost{Kind::Unfocused, {}, false};
    h.shell().window_event("main", focus_lost);
    EXPECT_TRUE(h.shell().webview_visible("prog-b"));
    shell::WindowEvent moved{Kind::Moved, {}, false};
    h.shell().window_event("main", moved);
    EXPECT_TRUE(h.shell().webview_visible("prog-a"));
    EXPECT_FALSE(h.shell().webview_visible("prog-b"));
    EXPECT_FALSE(h.shell().webview_visible("prog-"));
    EXPECT_TRUE(h.shell().webview_visible("other"));
    EXPECT_TRUE(app::startup::program_id_from_label("prog-a"));
    EXPECT_FALSE(app::startup::program_id_from_label("prog-"));
    EXPECT_FALSE(app::startup::program_id_from_label("program"));
}

}  // namespace
}  // namespace velorn::test
