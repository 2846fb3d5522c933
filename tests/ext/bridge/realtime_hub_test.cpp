#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/realtime/hub/conn.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace realtime_hub_test {

using namespace std::chrono_literals;

constexpr char k_sep = '\x1e';

// "acme.rt" holds velorn.realtime; the hub connection runs with short limits.
class RealtimeLive : public BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto table = harness->app().states().get<app::ext::RealtimeTable>();
        ASSERT_TRUE(table);
        table->timings.open = 5s;
        table->timings.handshake = 2s;
        table->timings.ping = 300ms;
        table->timings.silence = 2500ms;
        table->timings.invoke = 4s;
        table->timings.backoff_unit = 100ms;
        table->timings.jitter = 50ms;
        publish(bridge_manifest("acme.rt", OJson::array({permission_item("velorn.realtime", true)})));
        installs.push_back({{"id", "acme.rt"}, {"version", "1.0.0"}, {"grants", {{"velorn.realtime", true}}}});
        ASSERT_TRUE(service().call("POST", "/__test/ext/state", OJson{{"installs", installs}}.dump()));
        ASSERT_TRUE(call("ext_refresh").resolved);
    }

    test::CallAnswer rt(const std::string& method, const OJson& args) { return ext_call("acme.rt", method, args); }

    void script(const OJson& spec) { ASSERT_TRUE(service().call("POST", "/__test/ext/hub/script", spec.dump())); }
    void hub_send(const std::string& text) {
        ASSERT_TRUE(service().call("POST", "/__test/ext/hub/send", OJson{{"text", text}}.dump()));
    }
    // The records the hub received from `m_seen` on, waiting until `want` more came.
    std::vector<std::string> records(std::size_t want) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
            auto r = service().call("GET", "/__test/ext/hub/received?since=" + std::to_string(m_seen) + "&waitMs=5000");
            if (!r) break;
            const auto j = nlohmann::json::parse(r->body);
            for (const auto& rec : j["records"]) out.push_back(rec["record"].get<std::string>());
            m_seen = j["next"].get<std::size_t>();
        }
        return out;
    }
    nlohmann::json connections() {
        return nlohmann::json::parse(service().call("GET", "/__test/ext/hub/connections")->body);
    }
    // Payloads of `ext:realtime` events of one name that reached the main window.
    std::vector<std::string> events(const std::string& name) {
        std::vector<std::string> out;
        for (const auto& e : harness->shell().emitted_named("ext:realtime")) {
            const auto j = OJson::parse(e.payload);
            if (e.window == "main" && j["name"] == name) out.push_back(j["payload"].dump());
        }
        return out;
    }
    // Waits until `n` events of `name` reached the main window.
    bool wait_events(const std::string& name, std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (std::size_t seen = harness->shell().emitted_named("ext:realtime").size();;) {
            if (events(name).size() >= n) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            harness->shell().wait_emitted("ext:realtime", ++seen, 1s);
            seen = harness->shell().emitted_named("ext:realtime").size();
        }
    }

    std::size_t m_seen = 0;
};

TEST_F(RealtimeLive, ConnectSendPushesAndRecords) {
    const auto connected = rt("realtime.connect", OJson{{"roomId", "Room-1_a"}});
    ASSERT_TRUE(connected.resolved) << connected.json;
    EXPECT_EQ(connected.json, R"({"roomId":"Room-1_a"})");
    ASSERT_TRUE(wait_events("realtime.status", 1));
    EXPECT_EQ(events("realtime.status")[0], R"({"connected":true})");
    std::vector<std::string> first;
    for (const auto& r : records(3))
        if (r != R"({"type":6})") first.push_back(r);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], R"({"protocol":"json","version":1})");
    EXPECT_EQ(first[1], R"({"type":1,"invocationId":"1","target":"Join","arguments":["Room-1_a"]})");

    EXPECT_EQ(rt("realtime.send", OJson{{"roomId", "Room-1_a"}, {"data", {{"n", 1}}}}).json, "null");
    EXPECT_EQ(rt("realtime.sendTo", OJson{{"roomId", "Room-1_a"}, {"username", "ayşe"}}).json, "null");
    std::vector<std::string> sent;
    for (const auto& r : records(2))
        if (r.find("\"type\":6") == std::string::npos) sent.push_back(r);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"type":1,"invocationId":"2","target":"Send","arguments":["Room-1_a",{"n":1}]})");
    EXPECT_EQ(sent[1], R"({"type":1,"invocationId":"3","target":"SendTo","arguments":["Room-1_a","ayşe",null]})");

    // Several records in one message, one without its separator, unknown types and ids among them.
    hub_send(std::string(R"({"type":1,"target":"message","arguments":[{"from":"b"}]})") + k_sep + k_sep +
             R"({"type":42})" + k_sep + R"({"type":3,"invocationId":"99","result":1})" + k_sep + "not json" + k_sep +
             R"({"type":1,"target":"member"})" + k_sep + R"({"type":1,"target":"closed","arguments":[{"roomId":"Room-1_a"}]})");
    ASSERT_TRUE(wait_events("realtime.closed", 1));
    EXPECT_EQ(events("realtime.message"), std::vector<std::string>{R"({"from":"b"})"});
    EXPECT_EQ(events("realtime.member"), std::vector<std::string>{"null"});
    // The closed room is no longer joined.
    EXPECT_EQ(rt("realtime.send", OJson{{"roomId", "Room-1_a"}}).json,
              R"j({"code":"not_joined","message":"Önce odaya bağlan (velorn.realtime.connect)"})j");
    // The event reached the main window and the extension's own window only.
    for (const auto& e : harness->shell().emitted_named("ext:realtime"))
        EXPECT_TRUE(e.target.matches("main") || e.target.matches("pip-acme_rt")) << e.window;
}

TEST_F(RealtimeLive, AFloodOfMessagesArrivesWholeAndInOrder) {
    ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
    // Messages read ahead of the session are bounded; the rest wait in the connection, none is lost.
    ASSERT_TRUE(service().call("POST", "/__test/ext/hub/send",
                               OJson{{"text", std::string(R"({"type":1,"target":"message","arguments":[1]})") + k_sep},
                                     {"times", 1000}}
                                   .dump()));
    hub_send(std::string(R"({"type":1,"target":"message","arguments":["last"]})") + k_sep);
    ASSERT_TRUE(wait_events("realtime.message", 1001));
    const auto got = events("realtime.message");
    EXPECT_EQ(got.size(), 1001u);
    EXPECT_EQ(got.back(), R"("last")");
}

TEST_F(RealtimeLive, PagesThatLagHoldTheHubBackAndLoseNothing) {
    ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
    harness->shell().hold_event_acks(true);
    ASSERT_TRUE(service().call("POST", "/__test/ext/hub/send",
                               OJson{{"text", std::string(R"({"type":1,"target":"message","arguments":[1]})") + k_sep},
                                     {"times", 1000}}
                                   .dump()));
    hub_send(std::string(R"({"type":1,"target":"message","arguments":["last"]})") + k_sep);
    // The connection goes on pinging for longer than the silence limit while it reads nothing more.
    for (std::size_t pings = 0; pings < 12;) {
        const auto got = records(1);
        ASSERT_FALSE(got.empty());
        pings += static_cast<std::size_t>(std::count(got.begin(), got.end(), R"({"type":6})"));
    }
    EXPECT_LE(events("realtime.message").size(), app::ext::k_hub_events_in_flight_max);
    EXPECT_EQ(connections().size(), 1u);
    harness->shell().hold_event_acks(false);
    ASSERT_TRUE(wait_events("realtime.message", 1001));
    const auto got = events("realtime.message");
    EXPECT_EQ(got.size(), 1001u);
    EXPECT_EQ(got.back(), R"("last")");
}

// Pages that lag stop the records, not the reading: while the reader's queue has room, a hub that
// falls silent is still a lost link.
TEST_F(RealtimeLive, PagesThatLagDoNotHideASilentHub) {
    ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
    ASSERT_TRUE(wait_events("realtime.status", 1));
    harness->shell().hold_event_acks(true);
    ASSERT_TRUE(service().call("POST", "/__test/ext/hub/send",
                               OJson{{"text", std::string(R"({"type":1,"target":"message","arguments":[1]})") + k_sep},
                                     {"times", app::ext::k_hub_events_in_flight_max + 8}}
                                   .dump()));
    ASSERT_TRUE(wait_events("realtime.message", app::ext::k_hub_events_in_flight_max - 1));
    script(OJson{{"silent", true}});
    ASSERT_TRUE(wait_events("realtime.status", 2));
    EXPECT_EQ(events("realtime.status")[1], R"({"connected":false,"reconnecting":true})");
    harness->shell().hold_event_acks(false);
    script(OJson{{"silent", false}});
}

TEST_F(RealtimeLive, AHubThatStopsReadingIsLeftForANewConnection) {
    ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
    m_seen = nlohmann::json::parse(service().call("GET", "/__test/ext/hub/received?since=0")->body)["next"].get<std::size_t>();
    ASSERT_TRUE(service().call("POST", "/__test/ext/hub/stall", "{}"));
    // Far more than the sockets between the two hold.
    auto conn = app::ext::realtime_conn_get(harness->app(), "acme.rt");
    const std::string data(1 << 20, 'x');
    for (int i = 0; i < 32; ++i)
        app::ext::realtime_invoke(harness->app(), conn.sender, "Send", OJson::array({"r1", data}),
                                  [](app::ext::BridgeResult<OJson>) {});
    conn = {};
    // The write the hub does not take counts as a lost link: a new connection joins the room again.
    for (bool joined = false; !joined;) {
        const auto got = records(1);
        ASSERT_FALSE(got.empty());
        joined = std::find(got.begin(), got.end(), R"({"type":1,"invocationId":"1","target":"Join","arguments":["r1"]})") !=
                 got.end();
    }
    EXPECT_EQ(connections().size(), 2u);
}

TEST_F(RealtimeLive, RefusalsBeforeAnythingIsSent) {
    struct Case {
        std::string method;
        OJson args;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"realtime.send", OJson{{"roomId", "r"}}, R"j({"code":"not_joined","message":"Önce odaya bağlan (velorn.realtime.connect)"})j"},
        {"realtime.send", OJson{{"roomId", "r"}, {"data", std::string(16'383, 'x')}},
         R"j({"code":"message_too_large","message":"Mesaj en çok 16 KB"})j"},
        {"realtime.connect", OJson{{"roomId", "a/b"}}, R"j({"code":"bad_request","message":"roomId geçersiz"})j"},
        {"realtime.sendTo", OJson{{"roomId", "r"}}, R"j({"code":"bad_request","message":"username gerekli"})j"},
        {"realtime.nope", OJson::object(), R"j({"code":"unknown_method","message":"bilinmeyen yöntem: realtime.nope"})j"},
        {"servers.send", OJson{{"serverId", "s1"}}, R"j({"code":"not_joined","message":"Önce sunucuya katıl (velorn.servers.join)"})j"},
        {"servers.join", OJson{{"serverId", "s.1"}}, R"j({"code":"bad_request","message":"serverId geçersiz"})j"},
        {"servers.join", OJson{{"serverId", "s1"}, {"password", std::string(101, 'p')}},
         R"j({"code":"bad_password","message":"Şifre en çok 100 karakter"})j"},
        {"servers.leave", OJson{{"serverId", "s1"}}, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(rt(c.method, c.args).json, c.json) << c.method << " " << c.args.dump();
    // A 16,384-byte message passes the size check (and then finds no joined room).
    EXPECT_EQ(rt("realtime.send", OJson{{"roomId", "r"}, {"data", std::string(16'382, 'x')}}).json,
              R"j({"code":"not_joined","message":"Önce odaya bağlan (velorn.realtime.connect)"})j");
    // Live methods are for pages; the background script may use the room records only.
    for (const char* method : {"realtime.connect", "servers.join"}) {
        auto outcome = app::ext::ext_background_call(harness->app(), "acme.rt", method, OJson{{"roomId", "r"}}).join();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(app::ext::bridge_envelope(*outcome),
                  OJson({{"ok", false}, {"error", {{"code", "ui_only"}, {"message", std::string(method) + " yalnız arayüzden çağrılır"}}}}).dump());
    }
    EXPECT_EQ(ext_call("acme.plain", "realtime.get", OJson{{"roomId", "r"}}).json,
              R"j({"code":"permission_required","message":"Bu işlem için velorn.realtime izni gerekli","permission":"velorn.realtime"})j");
    // None of these opened a hub connection.
    EXPECT_TRUE(connections().empty());
}

TEST_F(RealtimeLive, RoomRecordsThroughTheExtensionApi) {
    ASSERT_TRUE(service().call("POST", "/__test/ext/x", OJson{{"path", "realtime/rooms/r1/state"}, {"method", "PUT"}, {"status", 200},
                                                             {"body", R"({"ok":1})"}}.dump()));
    for (const char* path : {"realtime/rooms", "realtime/join", "realtime/rooms/r1/invite", "realtime/rooms/r1/state",
                             "realtime/rooms/r1/leave", "servers", "servers/s1/invite"})
        ASSERT_TRUE(service().call("POST", "/__test/ext/x",
                                   OJson{{"path", path}, {"method", "POST"}, {"status", 200}, {"body", R"({"ok":1})"}, {"times", 5}}.dump()));
    ASSERT_TRUE(service().call("POST", "/__test/ext/x", OJson{{"path", "servers"}, {"method", "GET"}, {"status", 200},
                                                             {"body", R"({"items":[{"id":"s1"}]})"}}.dump()));
    struct Case {
        std::string method;
        OJson args;
        std::string result;  // the answer, or the error
        std::string sent;    // the body the service got ("" for none sent)
    };
    const std::vector<Case> cases = {
        {"realtime.create", OJson{{"meta", nullptr}, {"joinByCode", true}}, R"({"ok":1})", R"({"joinByCode":true})"},
        {"realtime.create", OJson{{"meta", std::string(1023, 'm')}}, R"j({"code":"meta_too_large","message":"meta en çok 1 KB"})j", ""},
        {"realtime.join", OJson{{"code", "  ab12 "}}, R"({"ok":1})", R"({"code":"ab12"})"},
        {"realtime.join", OJson{{"code", "ab-12"}}, R"j({"code":"room_not_found","message":"Kod geçersiz"})j", ""},
        {"realtime.join", OJson{{"code", std::string(17, 'a')}}, R"j({"code":"room_not_found","message":"Kod geçersiz"})j", ""},
        {"realtime.invite", OJson{{"username", " @@alice "}, {"roomId", "r1"}}, R"({"ok":1})", R"({"username":"alice"})"},
        {"realtime.invite", OJson{{"username", "@"}, {"roomId", "r1"}}, R"j({"code":"bad_request","message":"username geçersiz"})j", ""},
        {"realtime.setState", OJson{{"roomId", "r1"}, {"state", {1}}, {"ifVersion", 3}}, R"({"ok":1})", R"({"state":[1],"ifVersion":3})"},
        {"realtime.setState", OJson{{"roomId", "r1"}, {"ifVersion", 3.5}},
         R"j({"code":"if_version_required","message":"Okunan stateVersion (ifVersion) gerekli"})j", ""},
        {"realtime.setState", OJson{{"roomId", "r1"}, {"ifVersion", 0}, {"state", std::string(65'535, 's')}},
         R"j({"code":"state_too_large","message":"Durum en çok 64 KB"})j", ""},
        {"realtime.leave", OJson{{"roomId", "r1"}}, R"({"ok":1})", ""},
        {"servers.create", OJson{{"name", "  Oda  "}}, R"({"ok":1})", R"({"name":"Oda","visibility":"public"})"},
        {"servers.create", OJson{{"name", "x"}, {"visibility", "friends"}, {"password", "secret"}, {"maxPlayers", 200}},
         R"({"ok":1})", R"({"name":"x","visibility":"friends","maxPlayers":200})"},
        {"servers.create", OJson{{"name", "x"}, {"visibility", "password"}, {"password", "abc"}},
         R"j({"code":"bad_password","message":"Şifre 4–100 karakter"})j", ""},
        {"servers.create", OJson{{"name", "x"}, {"maxPlayers", 10.5}}, R"j({"code":"bad_request","message":"maxPlayers 1–200"})j", ""},
        {"servers.create", OJson{{"name", "x"}, {"visibility", "Public"}},
         R"j({"code":"bad_visibility","message":"visibility: public | friends | password | invite"})j", ""},
        {"servers.create", OJson{{"name", "   "}}, R"j({"code":"bad_name","message":"Ad 1–60 karakter"})j", ""},
        {"servers.invite", OJson::object(), R"j({"code":"bad_request","message":"username gerekli"})j", ""},
        {"servers.invite", OJson{{"username", "@bob"}, {"serverId", "s1"}}, R"({"ok":1})", R"({"username":"bob"})"},
        {"servers.list", OJson::object(), R"([{"id":"s1"}])", ""},
    };
    for (const auto& c : cases) {
        const auto before = nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body).size();
        EXPECT_EQ(rt(c.method, c.args).json, c.result) << c.method << " " << c.args.dump();
        const auto calls = nlohmann::json::parse(service().call("GET", "/__test/ext/x")->body);
        if (c.sent.empty()) {
            EXPECT_TRUE(calls.size() == before || calls.back()["body"] == "") << c.method;
        } else {
            ASSERT_EQ(calls.size(), before + 1) << c.method;
            EXPECT_EQ(nlohmann::ordered_json::parse(calls.back()["body"].get<std::string>()).dump(), c.sent) << c.method;
        }
    }
    // Neither the leave of a room never connected nor the records opened a hub connection.
    EXPECT_TRUE(connections().empty());
}

TEST_F(RealtimeLive, UpgradeRefusalsEndOrRetry) {
    struct Case {
        std::vector<int> refuse;
        std::string status;  // the final status event
    };
    const std::vector<Case> cases = {
        {{403}, R"j({"connected":false,"error":{"code":"permission_required","message":"Bu işlem için velorn.realtime izni gerekli"}})j"},
        {{404}, R"j({"connected":false,"error":{"code":"unsupported","message":"Sunucu gerçek zamanlı odaları desteklemiyor"}})j"},
        {{401, 401}, R"j({"connected":false,"error":{"code":"session_revoked","message":"Oturum geçersiz"}})j"},
    };
    std::size_t statuses = 0;
    for (const auto& c : cases) {
        script(OJson{{"refuse", c.refuse}});
        const auto a = rt("realtime.connect", OJson{{"roomId", "r"}});
        EXPECT_FALSE(a.resolved);
        ASSERT_TRUE(wait_events("realtime.status", ++statuses)) << c.status;
        EXPECT_EQ(events("realtime.status").back(), c.status);
        // A connection that gave up is gone: the next call starts a new one.
    }
    // One 401 is retried with a new token, after which the hub is reached.
    script(OJson{{"refuse", {401}}});
    const auto first = rt("realtime.connect", OJson{{"roomId", "r"}});
    EXPECT_EQ(first.json, R"j({"code":"not_connected","message":"Gerçek zamanlı bağlantı yok; yeniden bağlanılıyor"})j");
    ASSERT_TRUE(wait_events("realtime.status", ++statuses));
    EXPECT_EQ(events("realtime.status").back(), R"({"connected":true})");
    std::vector<std::string> tokens;
    for (const auto& entry : nlohmann::json::parse(service().call("GET", "/__test/requests")->body))
        if (entry["path"] == "/api/ext/v1/x/realtime/hub") tokens.push_back(entry["query"]["access_token"]);
    ASSERT_GE(tokens.size(), 2u);
    EXPECT_NE(tokens[tokens.size() - 2], tokens.back());
    EXPECT_EQ(rt("realtime.connect", OJson{{"roomId", "r"}}).json, R"({"roomId":"r"})");
}

TEST_F(RealtimeLive, LossReconnectsAndRejoins) {
    ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
    const auto joined = rt("servers.join", OJson{{"serverId", "s1"}, {"password", "pw"}});
    ASSERT_TRUE(joined.resolved) << joined.json;
    ASSERT_TRUE(rt("servers.join", OJson{{"serverId", "s2"}, {"password", 5}}).resolved);
    (void)records(4);
    ASSERT_TRUE(wait_events("realtime.status", 1));

    // A dropped link: announced, then the rooms and servers joined again with ids from "1".
    ASSERT_TRUE(service().call("POST", "/__test/ext/hub/close", OJson{{"drop", true}}.dump()));
    ASSERT_TRUE(wait_events("realtime.status", 3));
    EXPECT_EQ(events("realtime.status")[1], R"({"connected":false,"reconnecting":true})");
    EXPECT_EQ(events("realtime.status")[2], R"({"connected":true})");
    std::set<std::string> rejoins;
    for (const auto& r : records(4))
        if (r.find("\"type\":1") != std::string::npos) rejoins.insert(r);
    EXPECT_EQ(rejoins, (std::set<std::string>{R"({"type":1,"invocationId":"1","target":"Join","arguments":["r1"]})",
                                              R"({"type":1,"invocationId":"2","target":"JoinServer","arguments":["s1","pw"]})",
                                              R"({"type":1,"invocationId":"3","target":"JoinServer","arguments":["s2",null]})"}));

    // An invocation in flight when the link goes hears "not_connected".
    script(OJson{{"answers", {{"SendServer", {{{"none", true}}}}}}});
    auto pending = std::async(std::launch::async, [&] { return rt("servers.send", OJson{{"serverId", "s1"}, {"data", 1}}); });
    ASSERT_FALSE(records(1).empty());
    ASSERT_TRUE(service().call("POST", "/__test/ext/hub/close", OJson::object().dump()));
    EXPECT_EQ(pending.get().json, R"j({"code":"not_connected","message":"Gerçek zamanlı bağlantı yok; yeniden bağlanılıyor"})j");
    ASSERT_TRUE(wait_events("realtime.status", 5));

    // A 2 MiB record is more than a message may hold: the link is dropped and made again.
    ASSERT_TRUE(service().call("POST", "/__test/ext/hub/send", OJson{{"bytes", 2 * 1024 * 1024}}.dump()));
    ASSERT_TRUE(wait_events("realtime.status", 7));
    EXPECT_EQ(events("realtime.status")[5], R"({"connected":false,"reconnecting":true})");

    // A re-join the hub refuses for good forgets the server.
    script(OJson{{"answers", {{"JoinServer", {{{"error", "HubException: server_full now"}}, {{"error", "rate_limited"}}}}}}});
    hub_send(std::string(R"({"type":7,"allowReconnect":true})") + k_sep);
    ASSERT_TRUE(wait_events("server.closed", 1));
    ASSERT_TRUE(wait_events("realtime.status", 9));
    EXPECT_EQ(events("server.closed")[0], R"({"serverId":"s1","reason":"server_full"})");
    EXPECT_EQ(rt("servers.send", OJson{{"serverId", "s1"}}).json,
              R"j({"code":"not_joined","message":"Önce sunucuya katıl (velorn.servers.join)"})j");

    // A close record with an error and no leave to reconnect ends the connection.
    hub_send(std::string(R"({"type":7,"error":"HubException: forbidden here"})") + k_sep);
    ASSERT_TRUE(wait_events("realtime.status", 10));
    EXPECT_EQ(events("realtime.status").back(),
              R"j({"connected":false,"error":{"code":"forbidden","message":"forbidden here"}})j");
    EXPECT_EQ(rt("realtime.send", OJson{{"roomId", "r1"}}).json,
              R"j({"code":"not_joined","message":"Önce odaya bağlan (velorn.realtime.connect)"})j");
}

TEST_F(RealtimeLive, AnotherUsersSignInEndsTheConnection) {
    ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
    ASSERT_TRUE(wait_events("realtime.status", 1));
    // The same extension under another user: it is not in the first user's rooms, over their link.
    ASSERT_NO_FATAL_FAILURE(sign_in_other_user());
    EXPECT_EQ(rt("realtime.send", OJson{{"roomId", "r1"}}).json,
              R"j({"code":"not_joined","message":"Önce odaya bağlan (velorn.realtime.connect)"})j");
}

// An extension that leaves the registry, or is blocked, leaves its rooms: its connection closes with
// the refresh instead of staying joined for the hub and delivering the rooms' messages.
TEST_F(RealtimeLive, TheRegistryLosingTheExtensionClosesItsConnection) {
    // The hub's open connections once there are `n` of them, or after 20 s.
    const auto open_count = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            std::size_t open = 0;
            for (const auto& c : connections()) open += c.value("open", false) ? 1 : 0;
            if (open == n || std::chrono::steady_clock::now() >= deadline) return open;
            (void)service().call("GET", "/__test/ext/hub/received?since=" + std::to_string(m_seen + 100000) + "&waitMs=500");
        }
    };
    const OJson blocked = OJson::parse(R"({"items":[{"id":"acme.rt","versions":["*"],"reason":"dur"}]})");
    const struct {
        const char* what;
        OJson state;
    } cases[] = {
        {"blocked", OJson{{"installs", installs}, {"blocklist", blocked}}},
        {"uninstalled", OJson{{"installs", OJson::array()}, {"blocklist", {{"items", OJson::array()}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(service().call("POST", "/__test/ext/state",
                                   OJson{{"installs", installs}, {"blocklist", {{"items", OJson::array()}}}}.dump()));
        ASSERT_TRUE(call("ext_refresh").resolved);
        ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
        ASSERT_EQ(open_count(1), 1u);
        ASSERT_TRUE(service().call("POST", "/__test/ext/state", c.state.dump()));
        ASSERT_TRUE(call("ext_refresh").resolved);
        EXPECT_EQ(open_count(0), 0u);
    }
}

TEST_F(RealtimeLive, SilenceTimeoutsAndClose) {
    ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
    ASSERT_TRUE(wait_events("realtime.status", 1));
    // A hub that takes an invocation and never completes it.
    script(OJson{{"answers", {{"Send", {{{"none", true}}}}}}});
    EXPECT_EQ(rt("realtime.send", OJson{{"roomId", "r1"}}).json,
              R"j({"code":"timeout","message":"Gerçek zamanlı sunucu yanıt vermedi"})j");
    // A hub that falls silent: the link counts as lost, then comes back.
    script(OJson{{"silent", true}});
    ASSERT_TRUE(wait_events("realtime.status", 2));
    EXPECT_EQ(events("realtime.status")[1], R"({"connected":false,"reconnecting":true})");
    script(OJson{{"silent", false}});
    ASSERT_TRUE(wait_events("realtime.status", 3));

    // Only the main window or the extension's own window closes the connection.
    const auto open_count = [&] {
        std::size_t n = 0;
        for (const auto& c : connections()) n += c.value("open", false) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(call("ext_realtime_close", OJson{{"extId", "acme.rt"}}, "pip-other").json, "null");
    EXPECT_TRUE(rt("realtime.send", OJson{{"roomId", "r1"}}).resolved);
    EXPECT_EQ(call("ext_realtime_close", OJson{{"extId", "acme.rt"}}).json, "null");
    EXPECT_EQ(call("ext_realtime_close", OJson{{"extId", "acme.rt"}}).json, "null");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (open_count() != 0 && std::chrono::steady_clock::now() < deadline)
        (void)service().call("GET", "/__test/ext/hub/received?since=" + std::to_string(m_seen + 100000) + "&waitMs=500");
    EXPECT_EQ(open_count(), 0u);
    EXPECT_EQ(rt("realtime.send", OJson{{"roomId", "r1"}}).json,
              R"j({"code":"not_joined","message":"Önce odaya bağlan (velorn.realtime.connect)"})j");
}

// A hub that never completes holds nothing per call once its callers heard "timeout"; a completion it
// sends after that finds nothing to answer.
TEST_F(RealtimeLive, CallsAnsweredByTheirTimeoutAreForgotten) {
    ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
    auto table = harness->app().states().get<app::ext::RealtimeTable>();
    table->timings.invoke = 1s;
    constexpr std::size_t n = 3;
    script(OJson{{"answers", {{"Send", OJson::array({{{"none", true}}, {{"none", true}}, {{"none", true}}})}}}});
    struct Answers {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> got;
    };
    auto answers = std::make_shared<Answers>();
    auto conn = app::ext::realtime_conn_get(harness->app(), "acme.rt");
    for (std::size_t i = 0; i < n; ++i)
        app::ext::realtime_invoke(harness->app(), conn.sender, "Send", OJson::array({"r1", i}),
                                  [answers](app::ext::BridgeResult<OJson> r) {
                                      std::lock_guard lock(answers->mutex);
                                      answers->got.push_back(r ? r->dump() : r.error().code);
                                      answers->changed.notify_all();
                                  });
    {
        std::unique_lock lock(answers->mutex);
        ASSERT_TRUE(answers->changed.wait_for(lock, 20s, [&] { return answers->got.size() == n; }));
        EXPECT_EQ(answers->got, std::vector<std::string>(n, "timeout"));
    }
    {
        std::unique_lock lock(table->mutex);
        EXPECT_TRUE(table->calls_changed.wait_for(lock, 20s, [&] { return table->calls_held == 0; }))
            << table->calls_held << " calls still held";
    }
    // The ids of the Send records the hub took: their late completions change nothing.
    std::vector<std::string> ids;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         ids.size() < n && std::chrono::steady_clock::now() < deadline;)
        for (const auto& r : records(1)) {
            const auto j = OJson::parse(r);
            if (j.value("target", "") == "Send") ids.push_back(j["invocationId"].get<std::string>());
        }
    ASSERT_EQ(ids.size(), n);
    for (const auto& id : ids) hub_send(OJson{{"type", 3}, {"invocationId", id}, {"result", 1}}.dump() + k_sep);
    EXPECT_EQ(rt("realtime.sendTo", OJson{{"roomId", "r1"}, {"username", "b"}}).json, "null");
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(answers->got.size(), n);
}

// While the connection waits for the hub's handshake it takes no command: what a page sends meanwhile
// waits in the channel, up to its bound, is refused at once past it, and goes out once connected.
TEST_F(RealtimeLive, InvocationsWaitingForTheHandshakeAreBounded) {
    auto table = harness->app().states().get<app::ext::RealtimeTable>();
    table->timings.handshake = 60s;
    table->timings.invoke = 60s;
    script(OJson{{"handshake", ""}});
    struct Answers {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> got;
    };
    auto answers = std::make_shared<Answers>();
    auto conn = app::ext::realtime_conn_get(harness->app(), "acme.rt");
    const std::string data(16'000, 'x');
    const std::size_t sent = app::ext::k_hub_invokes_queued_max + 1;
    for (std::size_t i = 0; i < sent; ++i)
        app::ext::realtime_invoke(harness->app(), conn.sender, "Send", OJson::array({"r1", data}),
                                  [answers](app::ext::BridgeResult<OJson> r) {
                                      std::lock_guard lock(answers->mutex);
                                      answers->got.push_back(r ? r->dump() : r.error().code + " " + r.error().message);
                                      answers->changed.notify_all();
                                  });
    conn = {};
    {
        std::lock_guard lock(answers->mutex);
        EXPECT_EQ(answers->got, std::vector<std::string>{
                                    "busy Gerçek zamanlı bağlantıda çok ileti bekliyor; biraz sonra yeniden dene"});
    }
    // The handshake arrives: every invocation that waited goes out and is answered.
    ASSERT_EQ(records(1), std::vector<std::string>{R"({"protocol":"json","version":1})"});
    hub_send(std::string("{}") + k_sep);
    std::size_t sends = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         sends < sent - 1 && std::chrono::steady_clock::now() < deadline;)
        for (const auto& r : records(1)) sends += r.find(R"("target":"Send")") != std::string::npos;
    EXPECT_EQ(sends, sent - 1);
    std::unique_lock lock(answers->mutex);
    ASSERT_TRUE(answers->changed.wait_for(lock, 20s, [&] { return answers->got.size() == sent; }));
    EXPECT_EQ(std::count(answers->got.begin(), answers->got.end(), "null"), static_cast<long>(sent - 1));
}

TEST_F(RealtimeLive, HandshakeAnswers) {
    // The answer and a pushed record in one message: both are read.
    script(OJson{{"handshake", std::string("{}") + k_sep + R"({"type":1,"target":"state","arguments":[{"v":2}]})" + k_sep}});
    ASSERT_TRUE(rt("realtime.connect", OJson{{"roomId", "r1"}}).resolved);
    ASSERT_TRUE(wait_events("realtime.state", 1));
    EXPECT_EQ(events("realtime.state")[0], R"({"v":2})");
    EXPECT_EQ(call("ext_realtime_close", OJson{{"extId", "acme.rt"}}).json, "null");
    // An answer that carries an error ends the connection with that error.
    script(OJson{{"handshake", std::string(R"({"error":"room_full: no"})") + k_sep}});
    EXPECT_EQ(rt("realtime.connect", OJson{{"roomId", "r1"}}).json, R"j({"code":"room_full","message":"room_full: no"})j");
}

}  // namespace realtime_hub_test
}  // namespace velorn::test_ext_bridge
