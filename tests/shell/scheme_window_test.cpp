// Private schemes in a real web view: answered later from another thread, whole or streamed.

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace velorn::shell
