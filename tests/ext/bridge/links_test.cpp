#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/src/ext/mod/paths.hpp"
#include "app/src/ext/runtime/open_request.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/support/bridge_fixture.hpp"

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
              R"({"extId":"acme.bridge","name":"Bridge Test","url":"https://docs.example.org/a","host":"docs.example.org","rememberAlways":false,"askId":1})");
    call("ext_open_answer", OJson{{"extId", "acme.bridge"}, {"allow", true}, {"remember", true}});
    EXPECT_EQ(first.get().json, "true");
    EXPECT_EQ(harness->shell().opened_paths(), std::vector<std::string>{"https://docs.example.org/a"});
    const auto over = harness->shell().emitted_named("ext:open-request-done");
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].payload, R"({"extId":"acme.bridge","askId":1})");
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

// A host remembered for the extension opens without a question: by either method the links still
// open one a second at most, so a page cannot fill the desktop with browser windows.
TEST_F(Links, RememberedHostsOpenOneLinkASecond) {
    forget_rate();  // the table is the process's: an earlier case may have opened a link just now
    auto remembered = later("browser.open", "https://news.example.org/first");
    ASSERT_TRUE(question_waiting());
    call("ext_open_answer", OJson{{"extId", "acme.bridge"}, {"allow", true}, {"remember", true}});
    ASSERT_EQ(remembered.get().json, "null");
    forget_rate();
    const auto opened_before = harness->shell().opened_paths().size();
    const auto start = std::chrono::steady_clock::now();
    std::size_t refused = 0;
    for (int i = 0; i < 20; ++i) {
        const auto a = ext_call("acme.bridge", i % 2 ? "browser.open" : "ui.openExternal",
                                OJson{{"url", "https://news.example.org/" + std::to_string(i)}}, {{"owner", key}});
        if (a.json == R"j({"code":"rate_limited","message":"Saniyede en çok bir bağlantı açılır"})j") {
            ++refused;
        } else {
            EXPECT_TRUE(a.json == "true" || a.json == "null") << a.json;
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    const auto opened = harness->shell().opened_paths().size() - opened_before;
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened, static_cast<std::size_t>(seconds) + 1) << "in " << seconds << " s";
    EXPECT_EQ(opened + refused, 20u);
    EXPECT_EQ(harness->shell().emitted_named("ext:open-request").size(), 1u);  // none asked again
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

TEST_F(Links, ForgettingRememberedHostsSavesOnlyARemoval) {
    const auto file = app::ext::ext_data_path(state->data_dir(), 41) / "local.json";
    {
        std::lock_guard lock(state->mutex);
        state->local.open_hosts = {{"acme.bridge", {"docs.example.org", "news.example.org"}},
                                   {"acme.plain", {"docs.example.org"}}};
    }
    const auto domains = [this](const std::string& id, const std::string& label = "main") {
        return call("ext_browser_domains", OJson{{"id", id}}, label);
    };
    EXPECT_EQ(domains("acme.bridge").json, R"(["docs.example.org","news.example.org"])");
    EXPECT_EQ(domains("acme.none").json, "[]");
    struct Row {
        OJson args;
        bool saved;              // local.json written
        std::string open_hosts;  // the table afterwards
    };
    const std::string both =
        R"({"acme.bridge":["docs.example.org","news.example.org"],"acme.plain":["docs.example.org"]})";
    for (const Row& r : std::vector<Row>{
             {{{"id", "acme.bridge"}, {"domain", "..."}}, false, both},
             {{{"id", "acme.bridge"}, {"domain", ""}}, false, both},
             {{{"id", "acme.bridge"}, {"domain", "docs.example.org.x"}}, false, both},
             {{{"id", "acme.none"}}, false, both},
             {{{"id", "acme.none"}, {"domain", "docs.example.org"}}, false, both},
             {{{"id", "acme.bridge"}, {"domain", " \u00a0News.EXAMPLE.org.. \t"}},
              true,
              R"({"acme.bridge":["docs.example.org"],"acme.plain":["docs.example.org"]})"},
             // The last host takes the extension's entry with it; another extension's equal host stays.
             {{{"id", "acme.bridge"}, {"domain", "DOCS.example.org"}},
              true,
              R"({"acme.plain":["docs.example.org"]})"},
             {{{"id", "acme.plain"}, {"domain", nullptr}}, true, "{}"},
         }) {
        std::filesystem::remove(file);
        const auto changed = harness->shell().emitted_named("ext:changed").size();
        const auto a = call("ext_browser_forget", r.args);
        EXPECT_TRUE(a.resolved && a.json == "null") << r.args.dump() << ": " << a.json;
        EXPECT_EQ(std::filesystem::exists(file), r.saved) << r.args.dump();
        if (r.saved) {
            const auto text = core::fs::read_file(file);
            ASSERT_TRUE(text);
            EXPECT_EQ(nlohmann::json::parse(*text)["openHosts"].dump(), r.open_hosts) << r.args.dump();
        }
        EXPECT_EQ(harness->shell().emitted_named("ext:changed").size(), changed);
        std::lock_guard lock(state->mutex);
        OJson table = OJson::object();
        for (const auto& [id, list] : state->local.open_hosts) table[id] = list;
        EXPECT_EQ(table.dump(), r.open_hosts) << r.args.dump();
    }
}

TEST_F(Links, ForgettingIsForTheMainWindowAndSurvivesAReload) {
    {
        std::lock_guard lock(state->mutex);
        state->local.open_hosts = {{"acme.bridge", {"docs.example.org", "news.example.org"}}};
    }
    for (const std::string label : {"pip-acme.bridge", "scene-1", "settings"}) {
        EXPECT_EQ(call("ext_browser_domains", OJson{{"id", "acme.bridge"}}, label).json, R"("forbidden")")
            << label;
        EXPECT_EQ(call("ext_browser_forget", OJson{{"id", "acme.bridge"}}, label).json, R"("forbidden")")
            << label;
    }
    for (const std::string bad : {R"({})", R"({"id":1})", R"({"id":"acme.bridge","domain":7})"})
        EXPECT_FALSE(call("ext_browser_forget", OJson::parse(bad)).resolved) << bad;
    ASSERT_TRUE(
        call("ext_browser_forget", OJson{{"id", "acme.bridge"}, {"domain", "docs.example.org"}}).resolved);
    // Another user and back: the table comes again from the file.
    ASSERT_TRUE(
        call("ext_session", OJson{{"token", "tok-ext"}, {"api", service().base_url()}, {"userId", 42}})
            .resolved);
    EXPECT_EQ(call("ext_browser_domains", OJson{{"id", "acme.bridge"}}).json, "[]");
    ASSERT_TRUE(
        call("ext_session", OJson{{"token", "tok-ext"}, {"api", service().base_url()}, {"userId", 41}})
            .resolved);
    EXPECT_EQ(call("ext_browser_domains", OJson{{"id", "acme.bridge"}}).json, R"(["news.example.org"])");
}

TEST_F(Links, AForgetThatCannotBeSavedFailsAndForgetsNothing) {
    const auto file = app::ext::ext_data_path(state->data_dir(), 41) / "local.json";
    {
        std::lock_guard lock(state->mutex);
        state->local.open_hosts = {{"acme.bridge", {"docs.example.org", "news.example.org"}}};
    }
    // A folder in the file's place: the rename over it fails, whoever runs the test.
    std::filesystem::remove_all(file);
    ASSERT_TRUE(std::filesystem::create_directories(file / "x"));
    for (const OJson& args : {OJson{{"id", "acme.bridge"}, {"domain", "docs.example.org"}}, OJson{{"id", "acme.bridge"}}}) {
        const auto a = call("ext_browser_forget", args);
        EXPECT_FALSE(a.resolved) << args.dump();
        EXPECT_TRUE(a.json.find("(os error ") != std::string::npos) << a.json;
        EXPECT_EQ(call("ext_browser_domains", OJson{{"id", "acme.bridge"}}).json,
                  R"(["docs.example.org","news.example.org"])")
            << args.dump();
    }
    std::filesystem::remove_all(file);
    const auto a = call("ext_browser_forget", OJson{{"id", "acme.bridge"}, {"domain", "docs.example.org"}});
    EXPECT_TRUE(a.resolved && a.json == "null") << a.json;
    const auto text = core::fs::read_file(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text)["openHosts"].dump(), R"({"acme.bridge":["news.example.org"]})");
}

}  // namespace links_test
}  // namespace velorn::test_ext_bridge
