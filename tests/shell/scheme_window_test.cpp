// Private schemes in a real web view: answered later from another thread, whole or streamed; bodies of
// every size around the engine's 8 KiB reads, a whole body's pieces and the runs of them arrive whole.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "shell/src/gtk/whole_body_stream.hpp"
#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace {

using test::GtkHarness;

TEST(SchemeWindow, AnswersLaterAndStreams) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    std::vector<std::thread> workers;
    h->shell().register_scheme(
        "velorn-test", [&workers](SchemeRequest req, std::shared_ptr<SchemeResponder> r) {
            const std::vector<Header> cors{{"access-control-allow-origin", "*"}};
            if (req.path == "/later") {
                workers.emplace_back([r, cors, method = req.method] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    r->respond({200, "text/plain", cors, "later " + method});
                });
            } else if (req.path == "/stream") {
                workers.emplace_back([r, cors] {
                    auto s = r->stream(200, "text/plain", cors);
                    for (int i = 0; i < 3; ++i) {
                        s->write("piece" + std::to_string(i) + ";");
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    }
                    s->write(std::string(200'000, 'z'));  // more than a pipe holds at once
                    s->finish();
                });
            }  // anything else: the responder is dropped unanswered and the request fails
        });
    // A page of the scheme's own origin (the application's pages may not reach other schemes).
    h->free_navigation("schemes");  // a page of a test scheme
    ASSERT_TRUE(h->open(test::app_window("schemes")));
    h->shell().load_html("schemes", "<html><body>test</body></html>", "velorn-test://x/");
    ASSERT_TRUE(h->wait_page("schemes", "velorn-test://x/"));
    auto later = h->eval("schemes", "const r = await fetch('velorn-test://x/later'); return await r.text();");
    EXPECT_EQ(later.value_or(later.error()), R"("later GET")");
    EXPECT_EQ(h->eval("schemes",
                      "const t = await (await fetch('velorn-test://x/stream')).text();"
                      "return [t.slice(0, 21), t.length];")
                  .value_or("?"),
              R"(["piece0;piece1;piece2;",200021])");
    EXPECT_EQ(h->eval("schemes",
                      "try { await fetch('velorn-test://x/none'); return 'answered'; }"
                      "catch (e) { return 'failed'; }")
                  .value_or("?"),
              R"("failed")");
    for (auto& w : workers) w.join();
}

// A body whose every byte the page can check: byte i is 'a' + (i * 7 + i / 8192) % 26.
std::string patterned(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 8192) % 26);
    return s;
}

TEST(SchemeWindow, BodiesOfEverySizeArriveWhole) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    std::mutex workers_mutex;
    std::vector<std::thread> workers;
    // /whole/N, /later/N: N bytes in one answer, now or from another thread; /stream/N: N bytes written
    // in 20 000-byte pieces before the body ends, most of them waiting when the engine starts reading.
    h->shell().register_scheme(
        "velorn-size", [&](SchemeRequest req, std::shared_ptr<SchemeResponder> r) {
            const std::vector<Header> cors{{"access-control-allow-origin", "*"}};
            const auto cut = req.path.rfind('/');
            const std::string kind = req.path.substr(0, cut);
            const std::size_t n = std::stoul(req.path.substr(cut + 1));
            if (kind == "/whole") return r->respond({200, "text/plain", cors, patterned(n)});
            std::lock_guard lock(workers_mutex);
            workers.emplace_back([r, cors, kind, n] {
                if (kind == "/later") return r->respond({200, "text/plain", cors, patterned(n)});
                const std::string body = patterned(n);
                auto s = r->stream(200, "text/plain", cors);
                for (std::size_t at = 0; at < n; at += 20'000) s->write(std::string_view(body).substr(at, 20'000));
                s->finish();
            });
        });
    h->free_navigation("sizes");  // a page of a test scheme
    ASSERT_TRUE(h->open(test::app_window("sizes")));
    h->shell().load_html("sizes", "<html><body>sizes</body></html>", "velorn-size://x/");
    ASSERT_TRUE(h->wait_page("sizes", "velorn-size://x/"));
    // The page answers the length it got and the first byte that differs from the pattern (-1: none).
    const std::string check =
        "const t = await (await fetch('velorn-size://x/' + path)).text();"
        "for (let i = 0; i < t.length; i++)"
        "  if (t.charCodeAt(i) !== 97 + (i * 7 + Math.floor(i / 8192)) % 26) return [t.length, i];"
        "return [t.length, -1];";
    const std::size_t half = 512 * 1024;
    const std::size_t run = 32 * 8192;  // 32 of the engine's reads
    const std::size_t piece = k_body_piece;
    // a whole answer's reads at once in a row
    const std::size_t turn = (std::size_t{1} << 20) / piece * piece;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1,
                                std::size_t{8191}, std::size_t{8192}, std::size_t{8193}, run - 1, run, run + 1,
                                half - 1, half, half + 1, turn - 1, turn, turn + 1, std::size_t{3} << 20}) {
        for (const char* kind : {"whole", "later", "stream"}) {
            const std::string path = std::string(kind) + "/" + std::to_string(n);
            const auto got = h->eval("sizes", "const path = '" + path + "';" + check);
            EXPECT_EQ(got.value_or(got.error()), "[" + std::to_string(n) + ",-1]") << path;
        }
    }
    std::lock_guard lock(workers_mutex);
    for (auto& w : workers) w.join();
}

// Answers that come from another thread after their window is gone (whole, streamed, a failure) end
// without harm, and a new window under the same label gets only its own answers.
TEST(SchemeWindow, AnswersForAWindowThatIsGoneEndQuietly) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<SchemeResponder>>> held;
    h->shell().register_scheme("velorn-gone", [&](SchemeRequest req, std::shared_ptr<SchemeResponder> r) {
        const std::vector<Header> cors{{"access-control-allow-origin", "*"}};
        if (req.path == "/now") return r->respond({200, "text/plain", cors, "now"});
        std::lock_guard lock(mutex);
        held.emplace_back(req.path, std::move(r));
    });
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return held.size();
    };
    h->free_navigation("gone");  // a page of a test scheme
    ASSERT_TRUE(h->open(test::app_window("gone")));
    h->shell().load_html("gone", "<html><body>gone</body></html>", "velorn-gone://x/");
    ASSERT_TRUE(h->wait_page("gone", "velorn-gone://x/"));
    ASSERT_TRUE(h->eval("gone",
                        "for (const p of ['whole', 'stream', 'dropped']) fetch('velorn-gone://x/' + p).catch(() => {});"
                        "return 1;"));
    ASSERT_TRUE(h->shell().run_until([&] { return count() == 3; }, std::chrono::seconds(30)));
    ASSERT_TRUE(h->shell().destroy_window("gone"));
    ASSERT_TRUE(h->shell().run_until([&] { return !h->shell().has_window("gone"); }, std::chrono::seconds(10)));

    std::thread worker([&] {
        std::lock_guard lock(mutex);
        const std::vector<Header> cors{{"access-control-allow-origin", "*"}};
        for (auto& [path, r] : held) {
            if (path == "/whole") r->respond({200, "text/plain", cors, std::string(3u << 20, 'w')});
            if (path != "/stream") continue;
            auto s = r->stream(200, "text/plain", cors);
            for (int i = 0; i < 8; ++i) s->write_owned(std::string(256u << 10, 's'));
            s->finish();
        }
        held.clear();  // the last is dropped unanswered
    });
    worker.join();
    // The answers reach the GTK thread; a page under the same label then gets its own.
    h->free_navigation("gone");  // a page of a test scheme
    ASSERT_TRUE(h->open(test::app_window("gone")));
    h->shell().load_html("gone", "<html><body>again</body></html>", "velorn-gone://x/");
    ASSERT_TRUE(h->wait_page("gone", "velorn-gone://x/"));
    const auto got = h->eval("gone", "return await (await fetch('velorn-gone://x/now')).text();");
    EXPECT_EQ(got.value_or(got.error()), R"("now")");
    ASSERT_TRUE(h->shell().destroy_window("gone"));
}

// What an answer holds besides its body (`held`: a place among the bytes a scheme lets be held) goes
// with the body: still held while the answer waits for the GTK thread, let go of once the engine has
// taken the body and the page has read it whole.
TEST(SchemeWindow, WhatAnAnswerHoldsGoesWithItsBody) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    std::mutex mutex;
    std::shared_ptr<SchemeResponder> waiting;
    h->shell().register_scheme("velorn-held", [&](SchemeRequest, std::shared_ptr<SchemeResponder> r) {
        std::lock_guard lock(mutex);
        waiting = std::move(r);
    });
    h->free_navigation("held");  // a page of a test scheme
    ASSERT_TRUE(h->open(test::app_window("held")));
    h->shell().load_html("held", "<html><body>held</body></html>", "velorn-held://x/");
    ASSERT_TRUE(h->wait_page("held", "velorn-held://x/"));
    ASSERT_TRUE(h->eval("held",
                        "window.got = fetch('velorn-held://x/body').then(r => r.text()).then(t => t.length);"
                        "return 1;"));
    ASSERT_TRUE(h->shell().run_until([&] {
        std::lock_guard lock(mutex);
        return waiting != nullptr;
    }, std::chrono::seconds(30)));
    constexpr std::size_t size = std::size_t{3} << 20;
    std::weak_ptr<const void> watched;
    std::thread worker([&] {
        auto place = std::make_shared<int>(1);
        watched = place;
        SchemeResponse answer{200, "text/plain", {{"access-control-allow-origin", "*"}}, std::string(size, 'h')};
        answer.held = std::move(place);
        std::lock_guard lock(mutex);
        waiting->respond(std::move(answer));
        waiting.reset();
    });
    worker.join();
    EXPECT_FALSE(watched.expired()) << "let go of before the GTK thread took the answer";
    const auto got = h->eval("held", "return await window.got;");
    EXPECT_EQ(got.value_or(got.error()), std::to_string(size));
    EXPECT_TRUE(h->shell().run_until([&] { return watched.expired(); }, std::chrono::seconds(30)))
        << "still held after the page read the body";
    ASSERT_TRUE(h->shell().destroy_window("held"));
}

// A command answered at once that destroys its own window first: the answer ends inside the engine's
// request callback for a page that is already gone.
class DestroysItsWindow final : public InvokeHandler {
  public:
    explicit DestroysItsWindow(GtkShell& shell) : m_shell(shell) {}
    bool on_invoke(InvokeCall call) override {
        if (call.command == "close_me") (void)m_shell.destroy_window(call.window_label);
        call.resolver->resolve("null");
        return true;
    }

  private:
    GtkShell& m_shell;
};

TEST(SchemeWindow, ACommandThatDestroysItsOwnWindowIsAnsweredQuietly) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    ASSERT_TRUE(h->open(test::app_window("self-closing")));
    h->shell().load_html("self-closing",
                         "<html><body><script src='velorn-app://localhost/bridge.js'></script></body></html>",
                         "velorn-app://localhost/self-closing.html");
    ASSERT_TRUE(h->wait_page("self-closing", "velorn-app://localhost/self-closing.html"));
    DestroysItsWindow handler(h->shell());
    GtkHarness::HandlerLoan loan(*h, handler);
    ASSERT_TRUE(h->shell().run_script("self-closing", "velorn.invoke('close_me', {});"));
    ASSERT_TRUE(h->shell().run_until([&] { return !h->shell().has_window("self-closing"); }, std::chrono::seconds(30)));
    // The shell goes on serving other windows.
    ASSERT_TRUE(h->open(test::app_window("after-self-closing")));
    h->shell().load_html("after-self-closing",
                         "<html><body><script src='velorn-app://localhost/bridge.js'></script></body></html>",
                         "velorn-app://localhost/after.html");
    ASSERT_TRUE(h->wait_page("after-self-closing", "velorn-app://localhost/after.html"));
    const auto got = h->eval("after-self-closing", "return await velorn.invoke('other', {});");
    EXPECT_EQ(got.value_or(got.error()), "null");
    ASSERT_TRUE(h->shell().destroy_window("after-self-closing"));
}

}  // namespace
}  // namespace velorn::shell
