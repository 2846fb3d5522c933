#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/src/ext/runtime/open_request.hpp"
#include "tests/ext_bridge/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace links_test {

class Links : public BridgeTest {
  protected:
    std::string key;
    void SetUp() override {
        BridgeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        key = frame_key("acme.bridge");
    }
    bool question_waiting() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(state->mutex);
                if (state->pending_open_requests.contains("acme.bridge")) return true;
            }
            std::this_thread::yield();
        }
        return false;
    }
    std::future<test::CallAnswer> later(const std::string& method, const std::string& url) {
        return std::async(std::launch::async, [this, method, url] {
            return ext_call("acme.bridge", method, OJson{{"url", url}}, {{"owner", key}});
        });
    }
    void forget_rate() {
        // browser.open takes one link a second: the test waits for the next second on the clock.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1001);
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
};

TEST_F(Links, ConsentOpensRemembersAndRefuses) {
    // Asked; allowed without remembering.
    auto first = later("ui.openExternal", "https://docs.example.org/a");
    ASSERT_TRUE(question_waiting());
    EXPECT_EQ(ext_call("acme.bridge", "ui.openExternal", OJson{{"url", "https://docs.example.org/b"}}).json,
              R"j({"code":"busy","message":"başka bir bağlantı onayı bekleniyor"})j");
    const auto asked = harness->shell().emitted_named("ext:open-request");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payload,
              R"({"extId":"acme.bridge","name":"Bridge Test","url":"https://docs.example.org/a","host":"docs.example.org","rememberAlways":false})");
    call("ext_open_answer", OJson{{"extId", "acme.bridge"}, {"allow", true}, {"remember", true}});
    EXPECT_EQ(first.get().json, "true");
    EXPECT_EQ(harness->shell().opened_paths(), std::vector<std::string>{"https://docs.example.org/a"});
    {
        std::lock_guard lock(state->mutex);
        EXPECT_FALSE(state->local.open_hosts.contains("acme.bridge"));  // not offered, not remembered
    }

    // browser.open offers remembering; the user declines the link.
    auto declined = later("browser.open", "  https://news.example.org/x  ");
    ASSERT_TRUE(question_waiting());
    call("ext_open_answer", OJson{{"extId", "acme.bridge"}, {"allow", false}});
    EXPECT_EQ(declined.get().json, R"j({"code":"cancelled","message":"Kullanıcı bağlantıyı açmadı"})j");
    // One link a second, counted also for a declined one.
    EXPECT_EQ(ext_call("acme.bridge", "browser.open", OJson{{"url", "https://news.example.org/x"}}, {{"owner", key}}).json,
              R"j({"code":"rate_limited","message":"Saniyede en çok bir bağlantı açılır"})j");
    forget_rate();
    auto remembered = later("browser.open", "https://news.example.org/y");
    ASSERT_TRUE(question_waiting());
    call("ext_open_answer", OJson{{"extId", "acme.bridge"}, {"allow", true}, {"remember", true}});
    EXPECT_EQ(remembered.get().json, "null");
    forget_rate();
    // Remembered: opened at once, without a question.
    const auto events = harness->shell().emitted_named("ext:open-request").size();
    EXPECT_EQ(ext_call("acme.bridge", "browser.open", OJson{{"url", "https://news.example.org/z"}}, {{"owner", key}}).json,
              "null");
    EXPECT_EQ(harness->shell().emitted_named("ext:open-request").size(), events);
    EXPECT_EQ(harness->shell().opened_paths().back(), "https://news.example.org/z");
}

TEST_F(Links, RefusedAddressesAndAbandonedQuestions) {
    for (const char* url : {"http://a.example.org/", "https://u@a.example.org/", "https://a.example.org:444/",
                            "https://127.0.0.1/", "https://localhost/", "https://printer.local/", "javascript:alert(1)"}) {
        const auto a = ext_call("acme.bridge", "ui.openExternal", OJson{{"url", url}});
        EXPECT_FALSE(a.resolved) << url;
        EXPECT_TRUE(a.json.starts_with(R"({"code":"bad_request")")) << url << ": " << a.json;
    }
    EXPECT_TRUE(harness->shell().emitted_named("ext:open-request").empty());
    // No answer in time: not allowed, and no question stays pending.
    auto r = app::ext::ext_open_request(harness->app(), *state, "acme.bridge", "https://a.example.org/", false,
                                        std::chrono::milliseconds(20));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->pending_open_requests.contains("acme.bridge"));
}

}  // namespace links_test
}  // namespace velorn::test_ext_bridge
