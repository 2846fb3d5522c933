// Outside content cannot take the screen or the pointer from the user: a window of an isolated context
// cannot put an element in full screen (it would cover the whole display with no notice, hiding what
// the window shows around the page), and no web view's page may lock the pointer (the engine grants it
// unasked, and no page of the application needs it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "tests/support/gtk_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::shell {
namespace outside_content_window_test {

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

TEST(GtkOutsideWindow, NoPageLocksThePointer) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool missing";
    const char* page = "data:text/html,<body style='margin:0;height:100vh'>outside</body>";
    // The page asks for the lock on the user's click, as a page must.
    const char* listen = R"(
        window.__lock = "none";
        document.addEventListener("pointerlockchange", () => { window.__lock = document.pointerLockElement ? "locked" : "unlocked"; });
        document.addEventListener("pointerlockerror", () => { window.__lock = "refused"; });
        document.addEventListener("mousedown", () => document.body.requestPointerLock());
        return true;)";
    test::TempDir data;
    struct Case {
        const char* label;
        int x, y;  // a point on its page, in screen pixels
    };
    // A window of outside content at (320, 40), and a child view over an application window at (0, 260).
    shell::WindowSpec outside;
    outside.label = "lock-site";
    outside.url = page;
    outside.isolated = true;
    outside.decorations = false;
    outside.x = 320;
    outside.y = 40;
    outside.width = 300;
    outside.height = 200;
    ASSERT_TRUE(h->open(outside));
    auto host = test::app_window("lock-host");
    host.decorations = false;
    host.x = 0;
    host.y = 260;
    ASSERT_TRUE(h->open(host));
    ChildViewSpec kid;
    kid.label = "lock-kid";
    kid.parent = "lock-host";
    kid.url = page;
    kid.data_dir = (data / "kid").string();
    kid.width = 300;
    kid.height = 200;
    ASSERT_TRUE(h->shell().add_child_webview(kid));
    ASSERT_TRUE(h->shell().run_until([&] { return h->eval("lock-kid", "return document.readyState;").value_or("") == "\"complete\""; },
                                     std::chrono::seconds(30)));
    for (const Case& c : {Case{"lock-site", 420, 140}, Case{"lock-kid", 100, 360}}) {
        ASSERT_EQ(h->eval(c.label, listen).value_or("?"), "true") << c.label;
        std::string state;
        // Clicked until the page has its answer: the first click may only give the window the focus.
        EXPECT_TRUE(h->shell().run_until(
            [&] {
                (void)std::system(fmt::format("xdotool mousemove {} {} click 1", c.x, c.y).c_str());
                state = h->eval(c.label, "return window.__lock;").value_or("?");
                return state != "\"none\"";
            },
            std::chrono::seconds(30)))
            << c.label;
        EXPECT_EQ(state, "\"refused\"") << c.label;
        (void)h->eval(c.label, "document.exitPointerLock(); return true;");
    }
    ASSERT_TRUE(h->shell().destroy_window("lock-site"));
    ASSERT_TRUE(h->shell().destroy_window("lock-host"));
}

}  // namespace outside_content_window_test
}  // namespace velorn::shell
