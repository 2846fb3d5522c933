// A streamed scheme body is read by the engine no faster than the page's web process takes it: with
// that process stopped the writer runs out of room within a few MiB, and the whole body arrives once it
// runs again.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/shell/web_processes.hpp"
#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace scheme_pace_window_test {

using test::GtkHarness;

constexpr std::size_t k_body = 64u << 20;
constexpr std::size_t k_piece = 64u << 10;

struct Writer {
    std::mutex mutex;  // guards everything below
    std::size_t written = 0;
    bool stopped = false;  // the page's process was stopped
    bool full = false;     // no room found while it was
    std::size_t queued_when_full = 0;  // what the stream said was unread then
    bool finished = false;
};

// Waits for the writer however the test ends.
struct Join {
    std::thread& t;
    ~Join() {
        if (t.joinable()) t.join();
    }
};

// Resumes the stopped processes however the test ends.
struct Resume {
    std::set<pid_t> pids;
    ~Resume() {
        for (pid_t pid : pids) ::kill(pid, SIGCONT);
    }
};

TEST(SchemePaceWindow, TheEngineReadsNoFasterThanThePagesProcessTakes) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    Writer w;
    std::thread worker;
    Join join{worker};
    h->shell().register_scheme("velorn-pace", [&](SchemeRequest req, std::shared_ptr<SchemeResponder> r) {
        if (req.path != "/big") return;
        worker = std::thread([r, &w] {
            auto s = r->stream(200, "application/octet-stream", {{"access-control-allow-origin", "*"}});
            const std::string piece(k_piece, 'p');
            for (std::size_t at = 0; at < k_body; at += k_piece) {
                if (!s->wait_room(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
                    {
                        std::lock_guard lock(w.mutex);
                        if (w.stopped && !w.full) {
                            w.full = true;
                            w.queued_when_full = s->queued();
                        }
                    }
                    if (!s->wait_room(std::chrono::steady_clock::now() + std::chrono::seconds(120))) return;
                }
                s->write(piece);
                std::lock_guard lock(w.mutex);
                w.written += k_piece;
            }
            s->finish();
            std::lock_guard lock(w.mutex);
            w.finished = true;
        });
    });
    const std::set<pid_t> others = test_web_processes::web_processes();
    h->free_navigation("pace");  // a page of a test scheme
    ASSERT_TRUE(h->open(test::app_window("pace")));
    h->shell().load_html("pace", "<html><body>pace</body></html>", "velorn-pace://x/");
    ASSERT_TRUE(h->wait_page("pace", "velorn-pace://x/"));
    Resume resume{test_web_processes::web_processes_since(others)};
    ASSERT_FALSE(resume.pids.empty()) << "no web process of the window found";

    ASSERT_EQ(h->eval("pace",
                      "window.got = 0; window.done = (async () => {"
                      "  const r = (await fetch('velorn-pace://x/big')).body.getReader();"
                      "  for (;;) { const { done, value } = await r.read();"
                      "    if (done) return window.got; window.got += value.length; } })();"
                      "return 1;")
                  .value_or("?"),
              "1");
    const auto written = [&] {
        std::lock_guard lock(w.mutex);
        return w.written;
    };
    ASSERT_TRUE(h->shell().run_until([&] { return written() >= (2u << 20); }, std::chrono::seconds(60)));

    for (pid_t pid : resume.pids) ASSERT_EQ(::kill(pid, SIGSTOP), 0) << pid;
    std::size_t at_stop = 0;
    {
        std::lock_guard lock(w.mutex);
        w.stopped = true;
        at_stop = w.written;
    }
    // The engine's loop keeps running here: unpaced, it would read the whole body into its messages.
    ASSERT_TRUE(h->shell().run_until(
        [&] {
            std::lock_guard lock(w.mutex);
            return w.full || w.finished;
        },
        std::chrono::seconds(60)));
    {
        std::lock_guard lock(w.mutex);
        EXPECT_TRUE(w.full);
        EXPECT_FALSE(w.finished);
        EXPECT_LT(w.written - at_stop, std::size_t{8} << 20);
        EXPECT_GE(w.queued_when_full, k_stream_room) << "the unread bytes that left no room";
    }

    for (pid_t pid : resume.pids) ::kill(pid, SIGCONT);
    const auto got = h->eval("pace", "return await window.done;", std::chrono::seconds(120));
    EXPECT_EQ(got.value_or(got.error()), std::to_string(k_body));
    ASSERT_TRUE(h->shell().close_window("pace"));
    h->shell().run_until([&] { return !h->shell().has_window("pace"); }, std::chrono::seconds(10));
}

}  // namespace scheme_pace_window_test
}  // namespace velorn::shell
