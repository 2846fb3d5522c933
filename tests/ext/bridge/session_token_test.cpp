// The extensions' session token leaves no copy in memory once it is replaced and the application has
// ended: not in the extension state, the copies the service calls take of it, or their requests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/bridge_fixture.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn::test_ext_bridge {
namespace session_token_test {

TEST_F(BridgeTest, TheSessionTokenIsWipedWhenReplaced) {
    const test::MaskedSecret token(48);
    shell::InvokeCall session;
    session.command = "ext_session";
    session.window_label = "main";
    session.page_url = "velorn-app://localhost/index.html";
    session.headers = {{"origin", "velorn-app://localhost"}};
    session.body = token.around(R"({"token":")", fmt::format(R"(","api":"{}","userId":41}})", service().base_url()));
    const auto set = harness->shell().send(std::move(session));
    ASSERT_TRUE(set.resolved) << set.json;
    // Service calls that carry it: the install list, an extension's access token, a report to the
    // service. The stand-in does not know it, so each is refused.
    (void)call("ext_refresh");
    for (const char* method : {"me", "storage.get"}) (void)ext_call("acme.bridge", method, OJson{{"key", "k"}});
    const auto back = call("ext_session", OJson{{"token", "tok-ext"}, {"api", service().base_url()}, {"userId", 41}});
    ASSERT_TRUE(back.resolved) << back.json;
    EXPECT_EQ(token.freed_copies_in_memory(), 0u) << "copies of the replaced token";
    harness.reset();
    EXPECT_EQ(token.freed_copies_in_memory(), 0u) << "copies once the application has ended";
}

}  // namespace session_token_test
}  // namespace velorn::test_ext_bridge
