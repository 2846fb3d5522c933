// The clipboard on a Wayland display, in a child process whose GTK opens on a compositor of the
// test's own: reads of what another client offers keep the size bound of the X11 reads.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/linux/gtk_system_clipboard.hpp"
#include "tests/platform/gtk_loop.hpp"
#include "tests/platform/wayland_compositor.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace wayland_clipboard_test {

constexpr const char* k_child = "VELORN_TEST_WAYLAND_READ";

// The child: says "ready" once GTK is open; once told "focused" (the compositor has sent it the
// clipboard's offer), reads `what` ("text", or a target) and prints "answer: none", "answer: bytes N"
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
    std::optional<Result<std::optional<std::string>>> answer;
    auto done = [&](Result<std::optional<std::string>> r) { answer = std::move(r); };
    if (what == "text")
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
    const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(c.size) + " bytes");
        test::TempDir runtime;
        auto compositor = test::TestCompositor::start(runtime.path(), {{c.type, c.size}}, c.tell);
        ASSERT_TRUE(compositor) << "the compositor did not start";
        auto child = test::ChildProcess::spawn(
            {"/usr/bin/env", "-u", "DISPLAY", "GDK_BACKEND=wayland", "WAYLAND_DISPLAY=wayland-0",
             "XDG_RUNTIME_DIR=" + runtime.path().string(), std::string(k_child) + "=" + c.what,
             std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=WaylandClipboard." + test_name});
        ASSERT_TRUE(child) << child.error().text();
        std::string answer;
        for (;;) {
            auto line = (*child)->read_line(std::chrono::seconds(60));
            ASSERT_TRUE(line) << line.error().text();
            if (*line == "ready") {
                compositor->focus();
                ASSERT_TRUE((*child)->write_line("focused"));
            }
            if (line->starts_with("answer: ")) {
                answer = line->substr(8);
                break;
            }
        }
        EXPECT_EQ(answer, c.answer);
        if (c.answer != "none") {
            auto served = compositor->served(c.type, std::chrono::seconds(60));
            ASSERT_TRUE(served) << "the owner was not asked, or its transfer did not end";
            EXPECT_EQ(served->cut, c.size > k_clipboard_max_read_bytes) << served->written << " bytes written";
        }
        const auto status = (*child)->wait_exit(std::chrono::seconds(60));
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::describe_exit(*status);
    }
}

}  // namespace wayland_clipboard_test
}  // namespace velorn::platform
