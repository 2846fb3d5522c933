// A strip window as the link indicator uses it, on a real display: fixed size, moved to a place in
// physical pixels (and told so), scripts run in its page, the monitors it can go to, and destroyed
// without a close request.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace strip_window_test {

using test::GtkHarness;

TEST(GtkStripWindow, FixedSizePlaceScriptsAndDestroy) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    std::optional<std::pair<int, int>> moved;
    int destroyed = 0, close_requests = 0;
    h->shell().add_window_event_handler([&](const std::string& label, WindowEvent& e) {
        if (label != "strip") return;
        if (e.kind == WindowEvent::Kind::Moved) moved = std::pair{e.x, e.y};
        if (e.kind == WindowEvent::Kind::Destroyed) ++destroyed;
        if (e.kind == WindowEvent::Kind::CloseRequested) ++close_requests;
    });
    auto spec = test::app_window("strip");
    spec.width = spec.min_width = 240;
    spec.height = spec.min_height = 36;
    spec.resizable = false;
    spec.decorations = false;
    spec.always_on_top = spec.sticky = spec.skip_taskbar = true;
    spec.focusable = spec.closable = false;
    spec.drag_anywhere = true;
    ASSERT_TRUE(h->open(spec));
    EXPECT_FALSE(h->shell().is_minimized("strip").value_or(true));
    ASSERT_FALSE(h->shell().monitors().empty());
    EXPECT_GT(h->shell().monitors()[0].width, 0);

    ASSERT_TRUE(h->shell().set_fixed_size("strip", 300, 36));
    EXPECT_TRUE(h->shell().run_until(
        [&] { return h->eval("strip", "return window.innerWidth;").value_or("") == "300"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(h->shell().move_window("strip", 120, 340));
    EXPECT_TRUE(h->shell().run_until([&] { return moved == std::pair{120, 340}; }, std::chrono::seconds(30)));
    ASSERT_TRUE(h->shell().run_script("strip", "window.__ran = 41 + 1;"));
    EXPECT_TRUE(h->shell().run_until(
        [&] { return h->eval("strip", "return window.__ran;").value_or("") == "42"; }, std::chrono::seconds(30)));

    ASSERT_TRUE(h->shell().destroy_window("strip"));
    EXPECT_TRUE(h->shell().run_until([&] { return destroyed == 1; }, std::chrono::seconds(30)));
    EXPECT_FALSE(h->shell().has_window("strip"));
    EXPECT_EQ(close_requests, 0);
    EXPECT_FALSE(h->shell().run_script("strip", "1"));
}

}  // namespace strip_window_test
}  // namespace velorn::shell
