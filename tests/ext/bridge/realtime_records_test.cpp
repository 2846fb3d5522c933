#include <gtest/gtest.h>

#include "app/src/ext/realtime/hub/records.hpp"

namespace velorn::test_ext_bridge {
namespace realtime_records_test {

using OJson = nlohmann::ordered_json;
using namespace app::ext;

TEST(RealtimeHub, AddressAndErrorTexts) {
    EXPECT_EQ(realtime_hub_url("https://svc.example:8443", "a b+\n~"),
              "wss://svc.example:8443/api/ext/v1/x/realtime/hub?access_token=a%20b%2B%0A~");
    EXPECT_EQ(realtime_hub_url("http://127.0.0.1:9", "t"), "ws://127.0.0.1:9/api/ext/v1/x/realtime/hub?access_token=t");
    EXPECT_EQ(realtime_hub_url("ftp://x", "t"), "ftp://x/api/ext/v1/x/realtime/hub?access_token=t");

    struct Case {
        std::string text, json;
    };
    for (const auto& c : std::vector<Case>{
             {"HubException: a HubException: room_full now", R"({"code":"room_full","message":"room_full now"})"},
             {"rate_limited and room_full", R"({"code":"rate_limited","message":"rate_limited and room_full"})"},
             {"room_full permission_required",
              R"j({"code":"permission_required","message":"Bu işlem için velorn.realtime izni gerekli","permission":"velorn.realtime"})j"},
             {"x rejected:   ", R"j({"code":"rejected","message":"Sunucu katılımı reddetti","data":{"reason":""}})j"},
             {"rejected: full house ", R"j({"code":"rejected","message":"full house","data":{"reason":"full house"}})j"},
             {std::string(400, 'q'), OJson{{"code", "hub_error"}, {"message", std::string(300, 'q')}}.dump()},
         })
        EXPECT_EQ(realtime_hub_error(c.text).to_json().dump(), c.json) << c.text;

    EXPECT_EQ(*realtime_room_id_arg(OJson{{"roomId", "aZ-_9" + std::string(59, 'x')}}), "aZ-_9" + std::string(59, 'x'));
    for (const OJson& bad : {OJson(std::string(65, 'a')), OJson(""), OJson("a b"), OJson("çay"), OJson("a/b")})
        EXPECT_EQ(realtime_room_id_arg(OJson{{"roomId", bad}}).error().message, "roomId geçersiz") << bad.dump();
    EXPECT_EQ(realtime_room_id_arg(OJson::object()).error().message, "roomId gerekli");
}

TEST(RealtimeHub, RecordsCompletionsPushesAndCloses) {
    RealtimeJoined joined;
    joined.rooms = {"r1", "r2"};
    joined.servers = {{"s1", std::string("pw")}, {"s2", std::nullopt}};
    std::map<std::string, PendingInvocation> pending;
    std::vector<std::string> events;
    const RealtimeEmit emit = [&](const std::string& name, const OJson& payload) { events.push_back(name + " " + payload.dump()); };
    const auto run = [&](std::string_view record) { return realtime_hub_dispatch(joined, pending, record, emit); };

    for (std::string_view ignored : {"not json", "[1]", R"({"type":"1"})", R"({"type":6})", R"({"type":3,"invocationId":"9"})"})
        EXPECT_EQ(run(ignored).outcome, HubOutcome::Continue) << ignored;
    EXPECT_TRUE(events.empty());

    EXPECT_EQ(run(R"({"type":7})").outcome, HubOutcome::Reconnect);
    EXPECT_EQ(run(R"({"type":7,"error":"x","allowReconnect":true})").outcome, HubOutcome::Reconnect);
    auto failed = run(R"({"type":7,"error":"x","allowReconnect":false})");
    EXPECT_EQ(failed.outcome, HubOutcome::Failed);
    EXPECT_EQ(failed.error->to_json().dump(), R"({"code":"hub_error","message":"x"})");
    EXPECT_EQ(run(R"({"type":7,"error":"x"})").outcome, HubOutcome::Failed);

    // Completions of calls.
    std::vector<std::string> replies;
    const auto slot = [&](BridgeResult<OJson> r) { replies.push_back(r ? r->dump() : r.error().code); };
    pending["1"] = PendingCall{slot};
    pending["2"] = PendingCall{slot};
    run(R"({"type":3,"invocationId":"1","result":{"room":{"id":"r9"}}})");
    run(R"({"type":3,"invocationId":"2","error":"HubException: not_member"})");
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"room":{"id":"r9"}})", "not_member"}));
    EXPECT_TRUE(pending.empty());

    // Rejoins that failed: some codes drop the room or server, others leave it.
    pending["3"] = PendingJoin{"r1"};
    pending["4"] = PendingJoin{"r2"};
    pending["5"] = PendingJoinServer{"s1"};
    pending["6"] = PendingJoinServer{"s2"};
    run(R"({"type":3,"invocationId":"3","error":"room_full"})");
    run(R"({"type":3,"invocationId":"4","error":"rate_limited"})");
    run(R"({"type":3,"invocationId":"5","error":"server_full"})");
    run(R"({"type":3,"invocationId":"6","error":"something else"})");
    EXPECT_EQ(joined.rooms, (std::set<std::string>{"r2"}));
    EXPECT_EQ(joined.servers.size(), 1u);
    EXPECT_TRUE(joined.servers.contains("s2"));
    EXPECT_EQ(events, (std::vector<std::string>{R"(realtime.closed {"roomId":"r1","reason":"room_full"})",
                                                R"(server.closed {"serverId":"s1","reason":"server_full"})"}));

    // Pushes.
    events.clear();
    run(R"({"type":1,"target":"message"})");
    run(R"({"type":1,"target":"closed","arguments":[{"roomId":"r2"}]})");
    run(R"({"type":1,"target":"closed","arguments":[7]})");
    run(R"({"type":1,"target":"server.kicked","arguments":[{"serverId":"s2"}]})");
    run(R"({"type":1,"target":"unknown","arguments":[1]})");
    EXPECT_EQ(events, (std::vector<std::string>{"realtime.message null", R"(realtime.closed {"roomId":"r2"})",
                                                "realtime.closed 7", R"(server.kicked {"serverId":"s2"})"}));
    EXPECT_TRUE(joined.rooms.empty());
    EXPECT_TRUE(joined.servers.empty());

    joined.servers = {{"a", std::string("p")}, {"b", std::nullopt}};
    const auto rejoin = realtime_server_rejoin_args(joined);
    ASSERT_EQ(rejoin.size(), 2u);
    EXPECT_EQ(rejoin[0].second, "p");
    EXPECT_TRUE(rejoin[1].second.is_null());
}

}  // namespace realtime_records_test
}  // namespace velorn::test_ext_bridge
