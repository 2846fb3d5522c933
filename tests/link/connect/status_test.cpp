// The link status answer: the session table's live sessions, then the other registered links, each
// device once; the KVM's session rows; and which windows the session commands answer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/link/status_json.hpp"
#include "core/src/link/session/registry.hpp"
#include "tests/support/connect_fixture.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/fake_link.hpp"

namespace velorn::core::link::connect::testing {
namespace status_test {

using app::link::link_status_json;

class LinkStatus : public ConnectTest {};

std::string dumped(const nlohmann::ordered_json& j) { return j.dump(); }

TEST_F(LinkStatus, NothingLinkedAnswersAnEmptyList) {
    session::LinkState links;
    EXPECT_EQ(dumped(link_status_json(nullptr, links)), R"({"schema":1,"enabled":false,"sessions":[]})");
    auto a = device(17);
    EXPECT_EQ(dumped(link_status_json(a->registry.get(), links)), R"({"schema":1,"enabled":false,"sessions":[]})");
}

TEST_F(LinkStatus, SessionsThenOtherLinksEachDeviceOnce) {
    auto a = device(17);
    // A ready session with a path, a measured time and channels; one without a path and with a 0 time;
    // one that is closing (left out).
    auto ready = std::make_shared<FakeSession>("s-ready", 42, SessionState::Ready);
    ready->set_status(session::SessionStatus{"s-ready", {1, 3, 12}, 42, 4, 5, 17});
    auto early = std::make_shared<FakeSession>("s-early", 43, SessionState::Ice);
    early->set_status(session::SessionStatus{"s-early", {}, 43, 1, 255, 0});
    auto closing = std::make_shared<FakeSession>("s-gone", 44, SessionState::Ready);
    a->registry->insert(ready);
    a->registry->insert(early);
    a->registry->insert(closing);
    run(closing->close(CloseCause::local()));

    // The registry of links holds the same session's link and a phone line of another device.
    session::LinkState links;
    using velorn::test::FakeLink;
    links.insert_live(42, std::make_shared<FakeLink>(session::PeerRecord{"pc", "linux", "", 42}));
    links.insert_live(-9, std::make_shared<FakeLink>(session::PeerRecord{"phone \u2028", "android", "", -9},
                                                     SessionState::Ready, noise_tcp::PathCode::LanDirect));
    links.insert_live(50, std::make_shared<FakeLink>(session::PeerRecord{"x", "linux", "", 50}, SessionState::Dtls,
                                                     noise_tcp::PathCode::Unknown));

    EXPECT_EQ(dumped(link_status_json(a->registry.get(), links)),
              R"({"schema":1,"enabled":false,"sessions":[)"
              R"({"deviceId":42,"sessionId":"s-ready","state":"ready","path":"lan_direct","rttMs":17,"channels":["input","files","tunnel"]},)"
              R"({"deviceId":43,"sessionId":"s-early","state":"ice","path":null,"rttMs":null,"channels":[]},)"
              R"({"deviceId":-9,"sessionId":"","state":"ready","path":"lan_direct","rttMs":null,"channels":[]},)"
              R"({"deviceId":50,"sessionId":"","state":"dtls","path":null,"rttMs":null,"channels":[]}]})");
}

// A session that began to close keeps its link registered until the close is done: neither is listed
// (the link is the session's, not a phone line's).
TEST_F(LinkStatus, AClosingSessionsLinkIsNotListedAsALinkOfItsOwn) {
    auto a = device(17);
    session::LinkState links;
    auto handle = std::make_shared<velorn::test::FakeLink>(session::PeerRecord{"pc", "linux", "", 44});
    auto closing = std::make_shared<FakeSession>("s-closing", 44, SessionState::Ready);
    closing->set_handle(handle);
    a->registry->insert(closing);
    links.insert_live(44, handle);
    run(closing->close(CloseCause::local()));
    EXPECT_EQ(dumped(link_status_json(a->registry.get(), links)), R"({"schema":1,"enabled":false,"sessions":[]})");
}

// The device's link for the pair verdicts: never a closing session's, the newer session's once it is
// the device's, a phone line's when no session is.
TEST_F(LinkStatus, TheDevicesLinkNowIsNoClosingSessions) {
    using app::link::link_now_for_device;
    using velorn::test::FakeLink;
    auto a = device(17);
    session::LinkState links;
    EXPECT_EQ(link_now_for_device(a->registry.get(), links, 44), nullptr);
    auto older = std::make_shared<FakeLink>(session::PeerRecord{"pc", "linux", "", 44}, SessionState::Ready,
                                            noise_tcp::PathCode::Relay);
    auto closing = std::make_shared<FakeSession>("s-old", 44, SessionState::Ready);
    closing->set_handle(older);
    a->registry->insert(closing);
    links.insert_live(44, older);
    EXPECT_EQ(link_now_for_device(a->registry.get(), links, 44), older);
    run(closing->close(CloseCause::local()));
    EXPECT_EQ(link_now_for_device(a->registry.get(), links, 44), nullptr) << "the closing session's link";
    EXPECT_EQ(link_now_for_device(nullptr, links, 44), older) << "no session table: the registered link";

    // A newer session of the device: none until it has its link, then that link, while the older one's
    // close is still under way.
    auto newer = std::make_shared<FakeSession>("s-new", 44, SessionState::Ice);
    a->registry->insert(newer);
    EXPECT_EQ(link_now_for_device(a->registry.get(), links, 44), nullptr);
    auto newer_link = std::make_shared<FakeLink>(session::PeerRecord{"pc", "linux", "", 44});
    newer->set_handle(newer_link);
    EXPECT_EQ(link_now_for_device(a->registry.get(), links, 44), newer_link);

    // A phone line: a link of no session.
    auto phone = std::make_shared<FakeLink>(session::PeerRecord{"phone", "android", "", -9});
    links.insert_live(-9, phone);
    EXPECT_EQ(link_now_for_device(a->registry.get(), links, -9), phone);
}

TEST(LinkSessionsJson, WritesTheRowsInOrder) {
    nlohmann::ordered_json object = {{"schema", 1}};
    app::link::link_sessions_to_json(object, {});
    EXPECT_EQ(object.dump(), R"({"schema":1,"sessions":[]})");
    app::link::link_sessions_to_json(
        object, {{"k-1", -5, "desk \"two\"", "controller", "active", "relay", 12},
                 {"k-2", 9223372036854775807, "", "controlled", "idle", "lan", std::nullopt}});
    EXPECT_EQ(object.dump(),
              R"({"schema":1,"sessions":[)"
              R"({"sessionId":"k-1","deviceId":-5,"name":"desk \"two\"","role":"controller","state":"active","via":"relay","rttMs":12},)"
              R"({"sessionId":"k-2","deviceId":9223372036854775807,"name":"","role":"controlled","state":"idle","via":"lan","rttMs":null}]})");
}

// Every session command answers the main window only; a tunnel to port 0 is refused before any link
// is asked for (without a session table a connect would answer "not_ready").
TEST(LinkSessionCommands, WindowRuleAndThePortCheck) {
    velorn::test::AppHarness h;
    const struct {
        const char* command;
        const char* body;
        const char* window;
        bool resolved;
        const char* answer;
    } cases[] = {
        {"link_status", "{}", "main", true, R"({"schema":1,"enabled":false,"sessions":[)"},
        {"link_status", "{}", "pip-core", false, R"("forbidden")"},
        {"link_status", "{}", "scene-1", false, R"("forbidden")"},
        {"link_transfers", "{}", "link-indicator", false, R"("forbidden")"},
        {"link_transfers", "{}", "main", true, "["},
        {"link_connect", R"({"deviceId":5})", "pip-core", false, R"("forbidden")"},
        {"link_disconnect", R"({"deviceId":5})", "scene-1", false, R"("forbidden")"},
        {"link_tunnels", "{}", "pip-core", false, R"("forbidden")"},
        {"link_tunnel_rm", R"({"id":1})", "scene-1", false, R"("forbidden")"},
        {"link_tunnel_add", R"({"deviceId":5,"localPort":0,"remotePort":22})", "pip-core", false, R"("forbidden")"},
        {"link_tunnel_add", R"({"deviceId":5,"localPort":0,"remotePort":0})", "main", false, R"("bad_port")"},
        {"link_tunnel_add", R"({"deviceId":5,"localPort":0,"remotePort":65536})", "main", false,
         R"("invalid args `remotePort`)"},
    };
    for (const auto& c : cases) {
        auto answer = h.call(c.command, c.body, c.window);
        EXPECT_EQ(answer.resolved, c.resolved) << c.command << " " << c.window << " -> " << answer.json;
        EXPECT_TRUE(answer.json.starts_with(c.answer)) << c.command << " " << c.window << " -> " << answer.json;
    }
}

}  // namespace status_test
}  // namespace velorn::core::link::connect::testing
