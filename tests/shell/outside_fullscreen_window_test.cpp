// A window of outside content cannot put its page, or an element of it, in full screen: it would
// cover the whole display with no notice, hiding what the window shows around the page.

#include <gtest/gtest.h>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace outside_fullscreen_window_test {

using test::GtkHarness;

TEST(GtkOutsideWindow, ItsPageCannotGoFullScreen) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    shell::WindowSpec outside;
    outside.label = "full-site";
    outside.url = "data:text/html,<p id=p>outside</p>";
    outside.isolated = true;
    ASSERT_TRUE(h->open(outside));
    // A script the shell runs counts as the user's gesture, the most a page's own click could give.
    const char* ask = R"(
        try { await document.getElementById("p").requestFullscreen(); } catch (e) { return "refused"; }
        return document.fullscreenElement ? "entered" : "not entered";)";
    EXPECT_EQ(h->eval("full-site", ask).value_or("?"), "\"refused\"");
    ASSERT_TRUE(h->shell().destroy_window("full-site"));
}

}  // namespace outside_fullscreen_window_test
}  // namespace velorn::shell
