// The window harness itself: opening a window again shows a new page, and the application behind it
// is set up as the shell's loop would set it up.

#include <gtest/gtest.h>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace harness_window_test {

using test::GtkHarness;

TEST(GtkHarnessWindow, ReopeningShowsANewPageAndStateBackedCommandsAnswer) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(h->open(test::app_window("main"))) << round;
        EXPECT_EQ(h->eval("main", "const fresh = window.__seen === undefined; window.__seen = 1; return fresh;")
                      .value_or("?"),
                  "true")
            << round;
    }
    // A command whose state the set-up registers.
    auto unlocked = h->eval("main", "return await velorn.invoke('vault_is_unlocked', {name: 'notes'});");
    EXPECT_EQ(unlocked.value_or(unlocked.error()), "false");
}

}  // namespace harness_window_test
}  // namespace velorn::shell
