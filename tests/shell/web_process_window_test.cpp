// A window's web process killed from outside by its pid: the end is logged with its reason and the page
// loads again, a bounded number of times.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/gtk_harness.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::shell {
namespace web_process_window_test {

using test::GtkHarness;

// The parent pid and the command name of a process, from /proc/<pid>/stat.
bool stat_of(pid_t pid, pid_t& parent, std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    rest >> state >> parent;
    return static_cast<bool>(rest);
}

// WebKit's web processes started by this test process (at any depth).
std::set<pid_t> web_processes() {
    std::set<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string dir = e.path().filename().string();
        if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(dir);
        pid_t parent = 0;
        std::string name;
        if (!stat_of(pid, parent, name) || !name.starts_with("WebKitWebProc")) continue;
        for (pid_t up = parent; up > 1;) {
            if (up == self) {
                out.insert(pid);
                break;
            }
            std::string up_name;
            if (!stat_of(up, up, up_name)) break;
        }
    }
    return out;
}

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
