#include <gtest/gtest.h>

#include "tests/link/api/link_api_fixture.hpp"

namespace velorn::core::link::api {
namespace {

using nlohmann::json;

TEST_F(LinkApiTest, CreatesReadsAcceptsAndEndsASession) {
    const SessionCreated created = create_session(42);
    EXPECT_FALSE(created.session_id.empty());
    EXPECT_FALSE(created.ticket.empty());
    EXPECT_TRUE(created.relay_url.starts_with("wss://"));

    auto info = run(link_api_get_session(client, created.session_id));
    ASSERT_TRUE(info) << info.error().code;
    EXPECT_EQ(info->session_id, created.session_id);
    EXPECT_EQ(info->state, "pending");
    EXPECT_FALSE(info->accepted_at);

    auto accepted = run(link_api_accept_session(client, created.session_id));
    ASSERT_TRUE(accepted) << accepted.error().code;
    EXPECT_NE(accepted->ticket, created.ticket);

    auto ticket = run(link_api_ticket(client, created.session_id));
    ASSERT_TRUE(ticket) << ticket.error().code;
    EXPECT_EQ(ticket->ticket, created.ticket);

    EXPECT_TRUE(run(link_api_report_usage(client, created.session_id, {"ws", 100, 200, 5, std::nullopt})));
    EXPECT_TRUE(run(link_api_request_channel(client, created.session_id, grants::GrantFeature::Screen, std::nullopt)));
    auto renewed = run(link_api_renew_session(client, created.session_id));
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->has_value());

    EXPECT_TRUE(run(link_api_end_session(client, created.session_id, "user closed")));
    auto again = run(link_api_end_session(client, created.session_id, "peer_left"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (LinkApiError{"not_found", {}, 404}));

    const auto log = logged("/api/link/sessions");
    ASSERT_EQ(log.size(), 9u);
    EXPECT_EQ(log[0]["json"], json({{"peerDeviceId", 42}}));
    EXPECT_EQ(log[3]["method"], "POST");
    EXPECT_EQ(log[3]["bodySize"], 0);
    EXPECT_EQ(log[4]["json"], json({{"path", "ws"}, {"bytesUp", 100}, {"bytesDown", 200}, {"secs", 5}}));
    EXPECT_EQ(log[5]["json"], json({{"kind", "screen"}}));
    EXPECT_EQ(log[7]["method"], "DELETE");
    EXPECT_EQ(log[7]["json"], json({{"reason", "error"}}));  // a blank is not allowed in a reason
    EXPECT_EQ(log[8]["json"], json({{"reason", "peer_left"}}));
    EXPECT_EQ(buckets(), json({{"link-create", 1}, {"link-read", 1}, {"tickets", 1}, {"link-write", 6}}));
}

TEST_F(LinkApiTest, ABadSessionIdSendsNothing) {
    const std::string bad[] = {"", std::string(65, 'a'), "abc-g", "ab_c", "a/b", "ğ"};
    for (const auto& id : bad) {
        EXPECT_EQ(run(link_api_get_session(client, id)).error(), (LinkApiError{"bad_session", {}, 0})) << id;
        EXPECT_EQ(run(link_api_end_session(client, id, "x")).error().code, "bad_session") << id;
        EXPECT_EQ(run(link_api_ticket(client, id)).error().code, "bad_session") << id;
    }
    EXPECT_TRUE(logged().empty());
    // A 36-character id with dashes and lower-case hex goes into the path unchanged.
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(run(link_api_get_session(client, uuid)).error().code, "not_found");
    EXPECT_EQ(logged()[0]["path"], "/api/link/sessions/" + uuid);
}

TEST_F(LinkApiTest, ACreateAnswerMissingAMemberIsAServerError) {
    service().set_faults({{"path", "/api/link/sessions"},
                          {"method", "POST"},
                          {"body", {{"sessionId", "s"}, {"iceServers", nullptr}, {"ttlSeconds", 1}, {"turn", false},
                                    {"relayUrl", "wss://r"}, {"expiresIn", 1}}}});
    auto r = run(link_api_create_session(client, 42));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (LinkApiError{"server_error", {}, 200}));
}

TEST_F(LinkApiTest, AnEmptySuccessReadsAsNothing) {
    service().set_faults({{"path", "/api/link/sessions/*"}, {"status", 200}});
    EXPECT_TRUE(run(link_api_end_session(client, "abc", "done")));
    EXPECT_TRUE(run(link_api_reject_session(client, "abc", "done")));
    EXPECT_EQ(run(link_api_get_session(client, "abc")).error(), (LinkApiError{"server_error", {}, 200}));
    EXPECT_EQ(run(link_api_ticket(client, "abc")).error(), (LinkApiError{"server_error", {}, 200}));
}

TEST_F(LinkApiTest, TheServicesConflictNamesTheExistingSession) {
    const SessionCreated first = create_session(42);
    auto second = run(link_api_create_session(client, 42));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (LinkApiError{"exists", first.session_id, 409}));
}

}  // namespace
}  // namespace velorn::core::link::api
