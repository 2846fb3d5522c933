// A window's web process killed from outside by its pid: the end is logged with its reason and the page
// loads again, a bounded number of times.

#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "tests/shell/web_processes.hpp"
#include "tests/support/gtk_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::shell {
namespace web_process_window_test {

using test::GtkHarness;

using test_web_processes::web_processes;

TEST(WebProcessWindow, AKilledWebProcessIsLoggedAndThePageLoadsAgainABoundedNumberOfTimes) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    const std::string label = "web-process";
    const std::set<pid_t> others = web_processes();  // those of windows other tests opened
    const shell::WindowSpec spec = test::app_window(label);
    ASSERT_TRUE(h->open(spec));
    const std::string reloaded =
        "pencere: web süreci sona erdi (pencere " + label + ", neden crashed); sayfa yeniden yükleniyor";
    const std::string given_up =
        "pencere: web süreci sona erdi (pencere " + label + ", neden crashed); sayfa yeniden yüklenmiyor";
    const std::size_t reloaded_before = test::count_in(test::logged_text(), reloaded);

    for (int round = 0; round <= k_web_process_reloads; ++round) {
        SCOPED_TRACE(round);
        // A mark in the page: a page loaded again no longer has it.
        ASSERT_EQ(h->eval(label, "window.__before = 1; return 1;").value_or("?"), "1");
        std::set<pid_t> mine;
        for (pid_t pid : web_processes())
            if (!others.contains(pid)) mine.insert(pid);
        ASSERT_FALSE(mine.empty()) << "no web process of the window found";
        for (pid_t pid : mine) ASSERT_EQ(::kill(pid, SIGKILL), 0) << pid;

        if (round < k_web_process_reloads) {
            ASSERT_TRUE(h->shell().run_until(
                [&] { return test::count_in(test::logged_text(), reloaded) == reloaded_before + round + 1; },
                std::chrono::seconds(30)))
                << test::logged_text();
            ASSERT_TRUE(h->wait_page(label, spec.url));
            EXPECT_EQ(h->eval(label, "return window.__before === undefined;").value_or("?"), "true");
        } else {
            // The bound is reached: the end is logged, the page is left as it is.
            ASSERT_TRUE(h->shell().run_until([&] { return test::logged_text().find(given_up) != std::string::npos; },
                                             std::chrono::seconds(30)))
                << test::logged_text();
            EXPECT_EQ(test::count_in(test::logged_text(), reloaded), reloaded_before + k_web_process_reloads);
        }
    }
    ASSERT_TRUE(h->shell().close_window(label));
    h->shell().run_until([&] { return !h->shell().has_window(label); }, std::chrono::seconds(10));
}

}  // namespace web_process_window_test
}  // namespace velorn::shell
