// The clipboard on a Wayland display, in a child process whose GTK opens on a compositor of the
// test's own: reads of what another client offers keep the size bound of the X11 reads.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/linux/clipboard/gtk_system_clipboard.hpp"
#include "platform/linux/clipboard/wayland_selection_read.hpp"
#include "tests/platform/gtk_loop.hpp"
#include "tests/platform/wayland_compositor.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace wayland_clipboard_test {

constexpr const char* k_child = "VELORN_TEST_WAYLAND_READ";

// The child: says "ready" once GTK is open; once told "focused" (the compositor has sent it the
// clipboard's offer), reads `what` ("text", a target, or "slow IDLE_MS WHOLE_MS": "image/png" through a
// reader of its own with those bounds) and prints "answer: none", "answer: bytes N"
// or "answer: error CODE".
int child_reads(const std::string& what) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::printf("answer: error no_display\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line) || line != "focused") return 1;
    gdk_display_sync(gdk_display_get_default());  // what the compositor sent before has been taken
    GtkSystemClipboard clipboard;
    std::optional<WaylandSelectionReader> slow;
    std::optional<Result<std::optional<std::string>>> answer;
    auto done = [&](Result<std::optional<std::string>> r) { answer = std::move(r); };
    unsigned idle_ms = 0, whole_ms = 0;
    if (std::sscanf(what.c_str(), "slow %u %u", &idle_ms, &whole_ms) == 2) {
        slow.emplace(std::chrono::milliseconds(whole_ms));
        slow->read(gdk_display_get_default(), "image/png", k_clipboard_max_read_bytes, idle_ms, done);
    } else if (what == "text")
        clipboard.read_text(done);
    else
        clipboard.read_target(what, done);
    if (!test::run_gtk_until([&] { return answer.has_value(); }, std::chrono::seconds(60))) {
        std::printf("answer: error no_answer\n");
    } else if (!*answer) {
        std::printf("answer: error %s\n", answer->error().code.c_str());
    } else if (!answer->value()) {
        std::printf("answer: none\n");
    } else {
        std::printf("answer: bytes %zu\n", answer->value()->size());
    }
    std::fflush(stdout);
    return 0;
}

// Runs the child under a compositor offering `type` as `size` bytes: its answer, and the
// compositor's record of the transfer (none when the child asked for nothing).
struct ChildRun {
    std::string answer;
    std::optional<test::TestCompositor::Served> served;
};

ChildRun run_child(const std::string& what, const std::string& type, std::size_t size,
                   test::TestCompositor::Tell tell = test::TestCompositor::Tell::every_device,
                   std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    ChildRun run;
    const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    test::TempDir runtime;
    auto compositor = test::TestCompositor::start(runtime.path(), {{type, size}}, tell, gap);
    EXPECT_TRUE(compositor) << "the compositor did not start";
    if (!compositor) return run;
    auto child = test::ChildProcess::spawn(
        {"/usr/bin/env", "-u", "DISPLAY", "GDK_BACKEND=wayland", "WAYLAND_DISPLAY=wayland-0",
         "XDG_RUNTIME_DIR=" + runtime.path().string(), std::string(k_child) + "=" + what,
         std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=WaylandClipboard." + test_name});
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return run;
    for (;;) {
        auto line = (*child)->read_line(std::chrono::seconds(60));
        EXPECT_TRUE(line) << line.error().text();
        if (!line) return run;
        if (*line == "ready") {
            compositor->focus();
            EXPECT_TRUE((*child)->write_line("focused"));
        }
        if (line->starts_with("answer: ")) {
            run.answer = line->substr(8);
            break;
        }
    }
    if (run.answer != "none") run.served = compositor->served(type, std::chrono::seconds(60));
    const auto status = (*child)->wait_exit(std::chrono::seconds(60));
    EXPECT_TRUE(status);
    if (status) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describe_exit(*status);
    }
    return run;
}

// Another client offering more than the bound: the read ends at the bound with "too_large" and
// closes the transfer there (the owner's writes fail); content of exactly the bound is read whole,
// a type the offer does not have is none. Where the compositor tells GTK alone of the clipboard, GTK
// reads it.
TEST(WaylandClipboard, ReadsStopAtTheSizeBound) {
    if (const char* what = std::getenv(k_child)) {
        ASSERT_EQ(child_reads(what), 0);
        return;
    }
    struct Case {
        const char* what;
        const char* type;
        std::size_t size;
        std::string answer;
        test::TestCompositor::Tell tell = test::TestCompositor::Tell::every_device;
    };
    const Case cases[] = {
        {"image/png", "image/png", k_clipboard_max_read_bytes, "bytes " + std::to_string(k_clipboard_max_read_bytes)},
        {"image/png", "image/png", 3 * k_clipboard_max_read_bytes, "error too_large"},
        {"text", "text/plain;charset=utf-8", 3 * k_clipboard_max_read_bytes, "error too_large"},
        {"text", "text/plain;charset=utf-8", 5, "bytes 5"},
        {"image/png", "text/plain;charset=utf-8", 5, "none"},  // not offered: nothing is received
        // A compositor that tells only GTK's data device (the first): GTK reads.
        {"image/png", "image/png", 5, "bytes 5", test::TestCompositor::Tell::first_device},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(c.size) + " bytes");
        const ChildRun run = run_child(c.what, c.type, c.size, c.tell);
        EXPECT_EQ(run.answer, c.answer);
        if (c.answer != "none") {
            ASSERT_TRUE(run.served) << "the owner was not asked, or its transfer did not end";
            EXPECT_EQ(run.served->cut, c.size > k_clipboard_max_read_bytes) << run.served->written << " bytes written";
        }
    }
}

// An owner that keeps sending, a block less often than the wait for each, is read whole however
// long the transfer takes; one that outlasts the bound of the whole read is cut with "timeout".
TEST(WaylandClipboard, ASlowOwnerIsReadWhileItKeepsSending) {
    if (const char* what = std::getenv(k_child)) {
        ASSERT_EQ(child_reads(what), 0);
        return;
    }
    struct Case {
        const char* what;
        std::size_t blocks;
        std::chrono::milliseconds gap;
        std::string answer;
    };
    constexpr std::size_t k_block = 64 * 1024;
    const Case cases[] = {
        {"slow 1500 300000", 6, std::chrono::milliseconds(400), "bytes " + std::to_string(6 * k_block)},
        {"slow 1500 1000", 400, std::chrono::milliseconds(50), "error timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const ChildRun run = run_child(c.what, "image/png", c.blocks * k_block, test::TestCompositor::Tell::every_device,
                                       c.gap);
        EXPECT_EQ(run.answer, c.answer);
        ASSERT_TRUE(run.served) << "the owner was not asked, or its transfer did not end";
        EXPECT_EQ(run.served->cut, c.answer.starts_with("error"));
        if (!c.answer.starts_with("error")) {
            EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500)) << "the owner was not slow";
        }
    }
}

}  // namespace wayland_clipboard_test
}  // namespace velorn::platform
