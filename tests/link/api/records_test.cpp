#include "core/src/link/api/records.hpp"

#include <gtest/gtest.h>

namespace velorn::core::link::api {
namespace {

using nlohmann::json;

json created_object() {
    return {{"sessionId", "s-1"}, {"iceServers", {{{"urls", {"stun:x"}}}}}, {"ttlSeconds", 600},
            {"turn", true},       {"turnReason", "quota"},                  {"ticket", "tk"},
            {"relayUrl", "wss://r"}, {"expiresIn", 590}};
}

json created_array() { return json::array({"s-1", json::array({{{"urls", {"stun:x"}}}}), 600, true, "quota", "tk", "wss://r", 590}); }

json info_object() {
    return {{"sessionId", "s-2"},   {"state", "pending"},       {"role", "b"},
            {"peerDeviceId", 7},    {"deviceA", 7},             {"deviceB", 8},
            {"peerName", "Laptop"}, {"peerPlatform", "linux"},  {"peerPublicKey", "pk"},
            {"peerKeyFingerprint", "fp"}, {"createdAt", "2024-01-01T00:00:00Z"},
            {"expiresAt", "2024-01-01T00:10:00Z"}};
}

TEST(SessionCreatedRecord, ReadsTheObjectAndTheArrayAlike) {
    auto from_object = read_session_created(created_object());
    auto from_array = read_session_created(created_array());
    ASSERT_TRUE(from_object) << from_object.error().detail;
    ASSERT_TRUE(from_array) << from_array.error().detail;
    for (const auto& r : {*from_object, *from_array}) {
        EXPECT_EQ(r.session_id, "s-1");
        EXPECT_EQ(r.ice_servers, json::array({{{"urls", {"stun:x"}}}}));
        EXPECT_EQ(r.ttl_seconds, 600);
        EXPECT_TRUE(r.turn);
        EXPECT_EQ(r.turn_reason, "quota");
        EXPECT_EQ(r.ticket, "tk");
        EXPECT_EQ(r.relay_url, "wss://r");
        EXPECT_EQ(r.expires_in, 590);
    }
}

TEST(SessionCreatedRecord, FollowsTheMemberRules) {
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        bool reads;
    } cases[] = {
        {"NoTurnReason", [](json& j) { j.erase("turnReason"); }, true},
        {"NullTurnReason", [](json& j) { j["turnReason"] = nullptr; }, true},
        {"NoTicket", [](json& j) { j.erase("ticket"); }, false},
        {"FractionalTtl", [](json& j) { j["ttlSeconds"] = 30.5; }, false},
        {"WholeFloatTtl", [](json& j) { j["ttlSeconds"] = 30.0; }, false},
        {"NegativeTtl", [](json& j) { j["ttlSeconds"] = -5; }, true},
        {"TtlAboveI64", [](json& j) { j["ttlSeconds"] = 9223372036854775808ull; }, false},
        {"NullIceServers", [](json& j) { j["iceServers"] = nullptr; }, true},
        {"ObjectIceServers", [](json& j) { j["iceServers"] = {{"a", 1}}; }, true},
        {"NoIceServers", [](json& j) { j.erase("iceServers"); }, false},
        {"StringTurn", [](json& j) { j["turn"] = "true"; }, false},
        {"NumericTicket", [](json& j) { j["ticket"] = 5; }, false},
        {"ExtraMembers", [](json& j) { j["zzz"] = {1, 2}; j["aaa"] = nullptr; }, true},
    };
    for (const auto& c : cases) {
        json j = created_object();
        c.edit(j);
        auto r = read_session_created(j);
        EXPECT_EQ(r.has_value(), c.reads) << c.name;
        if (!r) {
            EXPECT_EQ(r.error().code, "invalid_record") << c.name;
        }
    }
    EXPECT_EQ(read_session_created(created_object()).value().turn_reason, "quota");
    json negative = created_object();
    negative["ttlSeconds"] = -5;
    EXPECT_EQ(read_session_created(negative).value().ttl_seconds, -5);
}

TEST(SessionCreatedRecord, RefusesOtherValuesAndWrongArrays) {
    for (const json& v : {json(nullptr), json(5), json("s"), json(true), json::array(),
                          json::array({"s-1", nullptr, 600, true, nullptr, "tk", "wss://r"})}) {
        EXPECT_FALSE(read_session_created(v)) << v.dump();
    }
    json longer = created_array();
    longer.push_back(1);
    EXPECT_FALSE(read_session_created(longer));
}

TEST(SessionInfoRecord, DefaultsItsOptionalMembers) {
    auto r = read_session_info(info_object());
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->role, "b");
    EXPECT_EQ(r->peer_device_id, 7);
    EXPECT_FALSE(r->accepted_at);
    EXPECT_FALSE(r->peer_created_at);
    EXPECT_TRUE(r->channels.empty());

    json with = info_object();
    with["channels"] = {"screen", "input"};
    with["acceptedAt"] = "2024-01-01T00:01:00Z";
    EXPECT_EQ(read_session_info(with).value().channels, (std::vector<std::string>{"screen", "input"}));
    EXPECT_EQ(read_session_info(with).value().accepted_at, "2024-01-01T00:01:00Z");

    json null_channels = info_object();
    null_channels["channels"] = nullptr;
    EXPECT_FALSE(read_session_info(null_channels));
    json no_expiry = info_object();
    no_expiry.erase("expiresAt");
    EXPECT_FALSE(read_session_info(no_expiry));

    // Positional: the 16 values up to `expiresAt`; `channels` may be left off the end.
    json positional = json::array({"s-2", "pending", "b", 7, 7, 8, "Laptop", "linux", "pk", "fp", nullptr, nullptr,
                                   nullptr, "2024-01-01T00:00:00Z", nullptr, "2024-01-01T00:10:00Z"});
    auto from_array = read_session_info(positional);
    ASSERT_TRUE(from_array) << from_array.error().detail;
    EXPECT_EQ(from_array->expires_at, "2024-01-01T00:10:00Z");
}

TEST(SessionAcceptedRecord, TakesOnlyNonNegativeIntegers) {
    json ok = created_object();
    ok.erase("sessionId");
    EXPECT_TRUE(read_session_accepted(ok));
    json negative = ok;
    negative["expiresIn"] = -1;
    EXPECT_FALSE(read_session_accepted(negative));
    EXPECT_TRUE(read_session_accepted(json::array({nullptr, 600, false, nullptr, "tk", "wss://r", 5})));
}

TEST(TicketRecord, NeedsOnlyTheTicket) {
    EXPECT_TRUE(read_ticket_resp({{"ticket", "t"}}));
    EXPECT_TRUE(read_ticket_resp({{"ticket", "t"}, {"relayUrl", nullptr}, {"expiresIn", nullptr}}));
    EXPECT_FALSE(read_ticket_resp({{"relayUrl", "wss://r"}}));
    EXPECT_FALSE(read_ticket_resp({{"ticket", "t"}, {"expiresIn", 1.5}}));
}

TEST(RequestBodies, KeepTheirMemberOrderAndLeaveOutWhatIsNotGiven) {
    EXPECT_EQ(create_body(-3).dump(), R"({"peerDeviceId":-3})");
    EXPECT_EQ(reason_body("peer_left").dump(), R"({"reason":"peer_left"})");
    for (const char* bad : {"", "with space", "dash-ed", "ğ", "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_EQ(reason_body(bad).dump(), R"({"reason":"error"})") << bad;
    EXPECT_EQ(reason_body("abcdefghijklmnopqrstuvwxyz012345").dump(),
              R"({"reason":"abcdefghijklmnopqrstuvwxyz012345"})");
    EXPECT_EQ(usage_body({"ws", 10, 20, 3, std::nullopt}).dump(), R"({"path":"ws","bytesUp":10,"bytesDown":20,"secs":3})");
    EXPECT_EQ(usage_body({"host", 1, 2, 3, "files"}).dump(),
              R"({"path":"host","bytesUp":1,"bytesDown":2,"secs":3,"channel":"files"})");
    EXPECT_EQ(channel_body(grants::GrantFeature::Screen, std::nullopt).dump(), R"({"kind":"screen"})");
    EXPECT_EQ(channel_body(grants::GrantFeature::Tunnel, 8080).dump(), R"({"kind":"tunnel","port":8080})");
}

}  // namespace
}  // namespace velorn::core::link::api
