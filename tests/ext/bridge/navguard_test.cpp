#include <gtest/gtest.h>

#include "app/src/ext/bridge/navguard.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace navguard_test {

TEST(Navguard, TheAllowListAndLogText) {
    const std::pair<const char*, bool> urls[] = {
        {"about:blank", true},
        {"about:srcdoc#x", true},
        {"ABOUT:blank?q", true},
        {"about:config", false},
        {"velorn-app://localhost/index.html", true},
        {"velorn-ipc://localhost/x", true},
        {"velorn-ext://localhost/acme.a/1.0.0/index.html", true},
        {"vlpdf://localhost/viewer.html", true},
        {"blob:velorn-app://localhost/1234", true},
        {"blob:null/1234", false},
        {"blob:blob:velorn-app://localhost/1", false},
        {"blob:about:blank", false},
        {"vlprog://localhost/", false},
        {"https://velorn-ext.localhost/", false},
        {"http://vlpdf.localhost:8080/", false},
        {"https://example.com/", false},
        {"data:text/html,<p>", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"::", false},
    };
    for (const auto& [url, ok] : urls) EXPECT_EQ(app::ext::navguard_url_allowed(url), ok) << url;
    EXPECT_EQ(app::ext::navguard_url_for_log("https://u:p@example.com:8443/a/b?q=1#f"), "https://example.com/a/b");
    EXPECT_EQ(app::ext::navguard_url_for_log("data:text/html,<p>?x"), "data:text/html,<p>");
    EXPECT_EQ(app::ext::navguard_url_for_log("https://example.com/" + std::string(200, 'a')).size(), 120u);
    for (const char* label : {"main", "pip-", "pip-acme_a"}) EXPECT_TRUE(app::ext::navguard_guarded(label)) << label;
    for (const char* label : {"Main", "pip", "prog-x", "scene-1", ""}) EXPECT_FALSE(app::ext::navguard_guarded(label)) << label;
}

TEST_F(BridgeTest, AMainFrameOnAnExtensionPageIsTakenBack) {
    const auto key = frame_key("acme.bridge");
    ASSERT_FALSE(key.empty());
    auto& shell = harness->shell();
    // A refused navigation, then a load that reached an extension address.
    EXPECT_FALSE(app::ext::navguard_on_navigation("main", "https://example.com/"));
    EXPECT_TRUE(app::ext::navguard_on_navigation("scene-1", "https://example.com/"));
    app::ext::navguard_page_load_started(harness->app(), "main", "velorn-ext://localhost/acme.bridge/1.0.0/index.html");
    {
        std::lock_guard lock(state->mutex);
        EXPECT_FALSE(state->frames.contains(key));
    }
    shell.drain();
    EXPECT_EQ(shell.window_loads("main"), std::vector<std::string>{"velorn-app://localhost/"});
    // A window that is not armed gets no keys.
    app::ext::navguard_window_set("main", false);
    EXPECT_EQ(call("ext_frame_key", OJson{{"extId", "acme.bridge"}}).json,
              R"("gezinme koruması bu pencerede kurulamadı; uzantı arayüzü kapalı")");
    app::ext::navguard_window_set("main", true);
}

}  // namespace navguard_test
}  // namespace velorn::test_ext_bridge
