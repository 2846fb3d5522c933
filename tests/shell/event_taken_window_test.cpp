// Events with an acknowledgement: emit_then reports once the pages reached have run their handlers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace event_taken_window_test {

using test::GtkHarness;

// Counts the acknowledgements of one emit_then. They come on the shell's thread, which is this one.
struct Taken {
    int count = 0;
    std::chrono::steady_clock::time_point at;

    std::function<void()> callback() {
        return [this] {
            ++count;
            at = std::chrono::steady_clock::now();
        };
    }
    bool wait(GtkHarness& h) {
        return h.shell().run_until([this] { return count > 0; }, std::chrono::seconds(30));
    }
};

TEST(GtkEventTaken, ReportedOnceEveryPageHasRunItsHandlers) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    // The page of "slow" is busy for 320 ms with each event (the page's clock is coarser than ours, so
    // the bound below keeps a margin).
    const char* listen = R"(
        window.__got = [];
        velorn.listen("test:taken", (p) => {
            if (window.__slow) { const until = Date.now() + 320; while (Date.now() < until) {} }
            window.__got.push(p.n);
        });
        return true;)";
    for (const char* label : {"fast", "slow"}) {
        ASSERT_TRUE(h->open(test::app_window(label))) << label;
        ASSERT_EQ(h->eval(label, listen).value_or("?"), "true") << label;
    }
    ASSERT_EQ(h->eval("slow", "window.__slow = true; return true;").value_or("?"), "true");

    Taken taken;
    const auto sent = std::chrono::steady_clock::now();
    h->shell().emit_then(EventTarget::pattern("*"), "test:taken", R"({"n":7})", taken.callback());
    ASSERT_TRUE(taken.wait(*h));
    // Not before the busy page was done with it (a lower bound: a loaded machine only adds to it).
    EXPECT_GE(taken.at - sent, std::chrono::milliseconds(300));
    for (const char* label : {"fast", "slow"}) EXPECT_EQ(h->eval(label, "return window.__got;").value_or("?"), "[7]");
    EXPECT_EQ(taken.count, 1);

    // No page reached: reported at once.
    Taken nobody;
    h->shell().emit_then(EventTarget::label("no-such-window"), "test:taken", R"({"n":8})", nobody.callback());
    ASSERT_TRUE(nobody.wait(*h));
    // A page whose handler throws has still taken it.
    ASSERT_EQ(h->eval("fast", "window.__velornEvent = () => { throw new Error('x'); }; return true;").value_or("?"),
              "true");
    Taken thrown;
    h->shell().emit_then(EventTarget::label("fast"), "test:taken", R"({"n":9})", thrown.callback());
    ASSERT_TRUE(thrown.wait(*h));
    EXPECT_EQ(thrown.count, 1);
}

// A window of outside content (its own context, no command bridge) is not the front end: no event,
// sent to every window or by a pattern that matches its label, reaches its page.
TEST(GtkEventTaken, NoEventReachesAWindowOfOutsideContent) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    shell::WindowSpec outside;
    outside.label = "outside-site";
    outside.url = "data:text/html,<p>outside</p>";
    outside.isolated = true;
    h->free_navigation(outside.label);
    ASSERT_TRUE(h->open(outside));
    ASSERT_TRUE(h->open(test::app_window("front")));
    // The outside page listens the way the bridge does.
    const char* listen = "window.__heard = []; window.__velornEvent = (e, p) => window.__heard.push(e); return true;";
    ASSERT_EQ(h->eval("outside-site", listen).value_or("?"), "true");
    ASSERT_EQ(h->eval("front", "window.__heard = []; velorn.listen('test:all', () => window.__heard.push('test:all'));"
                               "velorn.listen('test:then', () => window.__heard.push('test:then')); return true;")
                  .value_or("?"),
              "true");
    h->shell().emit(EventTarget::all(), "test:all", R"({"secret":"s"})");
    h->shell().emit(EventTarget::pattern("outside-*"), "test:pattern", "null");
    Taken taken;
    h->shell().emit_then(EventTarget::all(), "test:then", R"({"n":1})", taken.callback());
    ASSERT_TRUE(taken.wait(*h));
    EXPECT_EQ(h->eval("front", "return window.__heard;").value_or("?"), R"(["test:all","test:then"])");
    // Scripts sent to one view run in order: this one runs after any event sent to it above.
    EXPECT_EQ(h->eval("outside-site", "return window.__heard;").value_or("?"), "[]");
    (void)h->shell().destroy_window("outside-site");
    (void)h->shell().destroy_window("front");
}

}  // namespace event_taken_window_test
}  // namespace velorn::shell
