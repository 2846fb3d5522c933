// The window operations a remote view's fullscreen uses, on a real display: frame off, moved and
// sized in physical pixels, read back, fullscreen asked for and left.

#include <gtest/gtest.h>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace fullscreen_window_test {

using test::GtkHarness;

TEST(GtkFullscreenWindow, FrameMoveSizeAndGeometry) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    auto spec = test::app_window("stretch");
    ASSERT_TRUE(h->open(spec));
    auto& shell = h->shell();
    ASSERT_TRUE(shell.set_decorated("stretch", false));
    ASSERT_TRUE(shell.move_window("stretch", 10, 20));
    ASSERT_TRUE(shell.resize_window("stretch", 640, 360));
    EXPECT_TRUE(shell.run_until(
        [&] {
            auto g = shell.window_geometry("stretch");
            return g && !g->decorated && g->width == 640 && g->height == 360 && g->x == 10 && g->y == 20;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(shell.window_geometry("stretch")->scale, 1.0);
    EXPECT_TRUE(shell.set_fullscreen("stretch", true));
    EXPECT_TRUE(shell.set_fullscreen("stretch", false));
    EXPECT_FALSE(shell.window_geometry("nope"));
    ASSERT_TRUE(shell.destroy_window("stretch"));
}

}  // namespace fullscreen_window_test
}  // namespace velorn::shell
