// Connecting and accepting through the stand-in service: the hub's request and acceptance, the
// bounded wait for acceptance, sessions that already exist, a service that cannot be used, and the
// connecting mark that every road out of a connect clears.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/src/ctx/runtime.hpp"
#include "core/src/link/api/sessions.hpp"
#include "core/src/link/connect/connect.hpp"
#include "tests/support/connect_fixture.hpp"

namespace velorn::core::link::connect::testing {
namespace connect_test {

using nlohmann::json;

std::string reason_of(const json& entry) { return entry.contains("json") ? entry["json"].value("reason", "") : ""; }

TEST_F(ConnectTest, ConnectAndAcceptMeetThroughTheHub) {
    auto a = device(17);
    auto b = device(42);
    auto connect = ctx::core_spawn(link_connect_device(a->registry, 42));

    // The request reaches 42, which reads the session, checks 17's key and accepts.
    pump_until_started(*b, 1);
    ASSERT_EQ(b->starts().size(), 1u);
    EXPECT_FALSE(b->starts()[0].initiator);
    EXPECT_EQ(b->starts()[0].info.role, "b");
    EXPECT_EQ(b->starts()[0].peer.record.device_id, 17);
    EXPECT_EQ(b->starts()[0].peer.key, a->keys.public_key);

    // The acceptance reaches 17, whose connect starts the session as initiator.
    pump_until_started(*a, 1);
    auto outcome = connect.join();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().text();
    ASSERT_EQ(a->starts().size(), 1u);
    EXPECT_TRUE(a->starts()[0].initiator);
    EXPECT_EQ(a->starts()[0].peer.key, b->keys.public_key);
    EXPECT_EQ(a->starts()[0].info.session_id, b->starts()[0].info.session_id);
    EXPECT_FALSE(a->registry->is_connecting(42));
    EXPECT_FALSE(b->registry->is_connecting(17));
    EXPECT_TRUE(a->registry->live(42));

    // A second connect finds the live session and asks the service nothing.
    service().clear_requests();
    ASSERT_TRUE(run(link_connect_device(a->registry, 42)));
    EXPECT_TRUE(logged("POST").empty());
}

TEST_F(ConnectTest, NoAcceptanceEndsTheSessionWithTimeoutAndFreesTheDevice) {
    m_device_clock = &m_clock;
    auto a = device(17);
    device(42);
    auto outcome = run_on_clock(link_connect_device(a->registry, 42));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "peer_offline");
    auto deletes = logged("DELETE", "/api/link/sessions/");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(reason_of(deletes[0]), "timeout");
    EXPECT_FALSE(a->registry->is_connecting(42));
    EXPECT_TRUE(a->starts().empty());

    // The next connect is a real one, not "success" from a stale mark.
    service().clear_requests();
    auto again = run_on_clock(link_connect_device(a->registry, 42));
    EXPECT_FALSE(again);
    EXPECT_EQ(logged("POST", "/api/link/sessions").size(), 1u);
}

TEST_F(ConnectTest, OnlyAnAcceptedSessionStartsWithoutWaiting) {
    struct Case {
        std::string state;
        bool starts;
    };
    auto a = device(17);
    std::int64_t peer = 40;
    for (const auto& c : std::vector<Case>{
             {"active", true}, {"accepted", true}, {"ended", false}, {"rejected", false}, {"paused", false}}) {
        device(++peer);
        service().call("POST", "/__test/link/read-state", json{{"state", c.state}}.dump());
        service().clear_requests();
        const auto before = a->starts().size();
        auto outcome = run(link_connect_device(a->registry, peer));
        EXPECT_FALSE(a->registry->is_connecting(peer)) << c.state;
        auto deletes = logged("DELETE", "/api/link/sessions/");
        if (c.starts) {
            EXPECT_TRUE(outcome) << c.state;
            EXPECT_EQ(a->starts().size(), before + 1) << c.state;
            EXPECT_TRUE(deletes.empty()) << c.state;
        } else {
            ASSERT_FALSE(outcome) << c.state;
            EXPECT_EQ(outcome.error().code, "ended") << c.state;
            EXPECT_EQ(a->starts().size(), before) << c.state;
            ASSERT_EQ(deletes.size(), 1u) << c.state;
            EXPECT_EQ(reason_of(deletes[0]), "error") << c.state;
        }
    }
}

// The accepting side takes only a session still waiting for it; it ends any other as the creating
// side does.
TEST_F(ConnectTest, OnlyAPendingSessionIsAccepted) {
    auto a = device(17);
    auto b = device(42);
    auto access17 = a->registry->env().api_access();
    auto access42 = b->registry->env().api_access();
    ASSERT_TRUE(access17);
    ASSERT_TRUE(access42);
    for (const char* state : {"ended", "rejected", "accepted", "active", "paused"}) {
        SCOPED_TRACE(state);
        auto made = run(api::link_api_create_session(access42->client, 17));
        ASSERT_TRUE(made);
        service().call("POST", "/__test/link/read-state", json{{"state", state}}.dump());
        auto info = run(api::link_api_get_session(access17->client, made->session_id));
        ASSERT_TRUE(info);
        service().clear_requests();
        auto outcome = run(link_accept_session(a->registry, *access17, std::move(*info), std::nullopt));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, "ended");
        EXPECT_TRUE(logged("POST", "/api/link/sessions/" + made->session_id + "/accept").empty());
        auto deletes = logged("DELETE", "/api/link/sessions/");
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(reason_of(deletes[0]), "error");
        EXPECT_TRUE(a->starts().empty());
    }
    service().call("POST", "/__test/link/read-state", json{{"state", nullptr}}.dump());
}

TEST_F(ConnectTest, PeerRefusalTextMapsAndLeavesTheSession) {
    auto a = device(17);
    auto b = device(42);
    auto connect = ctx::core_spawn(link_connect_device(a->registry, 42));
    // Wait for the session to exist, then end it as the peer would.
    std::string sid;
    for (int i = 0; i < 500 && sid.empty(); ++i) {
        for (auto& e : logged("GET", "/api/link/sessions/")) sid = e["path"].get<std::string>().substr(19);
        if (sid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(run(link_signal_in(a->registry, {"LinkSessionEnded", {{"sessionId", sid}, {"reason", "keystore_unavailable"}}})));
    auto outcome = connect.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().code, "peer_not_ready");
    EXPECT_TRUE(logged("DELETE").empty());
    (void)b;
}

TEST_F(ConnectTest, ExistingSessionsAreJoinedAcceptedOrReplaced) {
    auto a = device(17);
    auto b = device(42);
    // 42 created a session for 17 that is still pending: 17's connect accepts it.
    auto access42 = b->registry->env().api_access();
    ASSERT_TRUE(access42);
    auto made = run(api::link_api_create_session(access42->client, 17));
    ASSERT_TRUE(made);
    ASSERT_TRUE(run(link_connect_device(a->registry, 42)));
    ASSERT_EQ(a->starts().size(), 1u);
    EXPECT_FALSE(a->starts()[0].initiator);
    EXPECT_EQ(a->starts()[0].info.session_id, made->session_id);
    EXPECT_EQ(logged("POST", "/api/link/sessions/" + made->session_id + "/accept").size(), 1u);
}

// The peer ended the session and it is in its last closing step (closing, still registered) when a
// connect for the device comes: the connect waits for it to leave, then makes and starts a new one
// instead of taking the ending session, which the service still names, for the device's live one.
TEST_F(ConnectTest, AConnectWaitsForTheEndingSessionThenMakesANewOne) {
    auto a = device(17);
    auto b = device(42);
    auto first = ctx::core_spawn(link_connect_device(a->registry, 42));
    pump_until_started(*a, 1);
    auto made = first.join();
    ASSERT_TRUE(made && *made);
    auto ending = a->registry->session_for(42);
    ASSERT_TRUE(ending);
    const std::string old_id = ending->session_id();
    run(ending->close(CloseCause::peer(0)));

    auto again = ctx::core_spawn(link_ensure_session(a->registry, 42));
    ASSERT_TRUE(test::core_task::eventually(
        [&] { return again.is_ready() || a->registry->removal_waiters(old_id) > 0; }));
    ASSERT_FALSE(again.is_ready()) << "the connect took the ending session for live";
    a->registry->remove(42, old_id);  // the close's end
    pump_until_started(*a, 2);
    auto outcome = again.join();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().text();
    ASSERT_EQ(a->starts().size(), 2u);
    const std::string new_id = a->starts()[1].info.session_id;
    EXPECT_NE(new_id, old_id);
    auto now = a->registry->session_for(42);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->session_id(), new_id);
    EXPECT_TRUE(a->registry->live(42));
}

// An ending session that stays registered past the bounded wait: the connect gives up, and its wait
// leaves no waiter behind for that session id.
TEST_F(ConnectTest, AWaitForAnEndingSessionThatTimesOutLeavesNoWaiter) {
    m_device_clock = &m_clock;  // stands still until run_on_clock moves it
    auto a = device(17);
    auto b = device(42);
    auto first = ctx::core_spawn(link_connect_device(a->registry, 42));
    pump_until_started(*a, 1);
    auto made = first.join();
    ASSERT_TRUE(made && *made);
    auto ending = a->registry->session_for(42);
    ASSERT_TRUE(ending);
    const std::string old_id = ending->session_id();
    run(ending->close(CloseCause::peer(0)));

    auto outcome = run_on_clock(link_ensure_session(a->registry, 42));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "timeout");
    EXPECT_EQ(a->registry->removal_waiters(old_id), 0u);
    (void)b;
}

// A service that answers "exists" with a session of another device: the connect to 42 neither joins
// a session with 99 nor ends 99's request, whatever state the named session is in.
TEST_F(ConnectTest, AnExistingSessionWithAnotherDeviceIsNeitherAcceptedNorEnded) {
    auto a = device(17);
    device(42);
    auto c = device(99);
    auto access99 = c->registry->env().api_access();
    ASSERT_TRUE(access99);
    auto made = run(api::link_api_create_session(access99->client, 17));
    ASSERT_TRUE(made);
    service().set_faults({{"path", "/api/link/sessions"},
                          {"method", "POST"},
                          {"status", 409},
                          {"body", {{"error", "exists"}, {"sessionId", made->session_id}}}});
    auto outcome = run(link_connect_device(a->registry, 42));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "not_member");
    EXPECT_TRUE(a->starts().empty());
    EXPECT_TRUE(logged("POST", "/api/link/sessions/" + made->session_id + "/accept").empty());
    EXPECT_TRUE(logged("DELETE", "/api/link/sessions/").empty());
    EXPECT_FALSE(a->registry->is_connecting(42));
}

TEST_F(ConnectTest, ServiceOutOfReachGivesServerUnreachable) {
    auto a = device(17);
    device(42);
    a->registry->server_reachable = true;
    service().set_faults({{"path", "/api/link/sessions"}, {"method", "POST"}, {"status", 500}});
    auto outcome = run(link_connect_device(a->registry, 42));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "server_unreachable");
    EXPECT_FALSE(a->registry->server_reachable.load());
}

TEST_F(ConnectTest, ServiceRefusalsAreMapped) {
    auto a = device(17);
    device(42, {{"online", false}});
    auto outcome = run(link_connect_device(a->registry, 42));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "peer_offline");

    service().set_faults({{"path", "/api/link/sessions"}, {"method", "POST"}, {"status", 403}, {"body", {{"error", "link_disabled"}}}});
    auto disabled = run(link_connect_device(a->registry, 43));
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().code, "not_allowed");
}

TEST_F(ConnectTest, NinthSessionIsRefusedWithoutAsking) {
    auto a = device(17);
    for (int i = 0; i < 8; ++i) a->registry->insert(std::make_shared<FakeSession>("s-" + std::to_string(i), 100 + i));
    auto outcome = run(link_connect_device(a->registry, 42));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "too_many");
    EXPECT_TRUE(logged("POST").empty());
}

// The accepting side keeps to the same bound as the connecting one: with eight sessions live, a
// request of a ninth device is rejected "too_many" (its connect hears that at once), while one of a
// device that holds one of the eight still replaces it. Without the bound every request the hub
// brings, each of another device, built one more peer connection.
TEST_F(ConnectTest, ANinthDevicesRequestIsRejectedWhileOneOfTheEightStillReplacesItsSession) {
    auto b = device(42);
    auto a = device(17);
    auto holder = device(100);
    for (int i = 0; i < 8; ++i) b->registry->insert(std::make_shared<FakeSession>("s-" + std::to_string(i), 100 + i));

    auto connect = ctx::core_spawn(link_connect_device(a->registry, 42));
    ASSERT_TRUE(test::core_task::eventually([&] {
        pump_hub();
        return connect.is_ready();
    }));
    auto outcome = connect.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().code, "too_many");
    auto posts = logged("POST", "/api/link/sessions/");
    ASSERT_FALSE(posts.empty());
    const auto refused = posts.front()["path"].get<std::string>();
    EXPECT_TRUE(refused.ends_with("/reject")) << refused;
    EXPECT_EQ(reason_of(posts.front()), "too_many");
    for (const auto& e : posts) EXPECT_FALSE(e["path"].get<std::string>().ends_with("/accept")) << e["path"];
    EXPECT_TRUE(b->starts().empty());
    EXPECT_EQ(b->registry->count_live(), 8u);
    EXPECT_FALSE(b->registry->is_connecting(17));

    auto access = holder->registry->env().api_access();
    ASSERT_TRUE(access);
    auto made = run(api::link_api_create_session(access->client, 42));
    ASSERT_TRUE(made);
    run(link_incoming_request_task(b->registry, made->session_id, grants::key_fp16(holder->keys.public_key), 100));
    ASSERT_EQ(b->starts().size(), 1u);
    EXPECT_EQ(b->starts()[0].info.session_id, made->session_id);
    EXPECT_EQ(b->registry->count_live(), 8u);
}

// Requests of several devices handled at once, with one place left of the eight: one of them takes
// it, the others are rejected "too_many", however their accepts interleave.
TEST_F(ConnectTest, AcceptsUnderWayAtOnceTakeTheLastPlaceOnce) {
    auto b = device(42);
    for (int i = 0; i < 7; ++i) b->registry->insert(std::make_shared<FakeSession>("s-" + std::to_string(i), 100 + i));
    struct Asking {
        std::shared_ptr<TestDevice> device;
        std::string session_id;
    };
    std::vector<Asking> asking;
    for (std::int64_t id = 201; id <= 205; ++id) {
        auto d = device(id);
        auto access = d->registry->env().api_access();
        ASSERT_TRUE(access);
        auto made = run(api::link_api_create_session(access->client, 42));
        ASSERT_TRUE(made);
        asking.push_back({d, made->session_id});
    }
    service().clear_requests();
    // The session reads are held at the service until every request waits on its own.
    service().set_faults({{"path", "/api/link/sessions/*"}, {"method", "GET"}, {"delayMs", 60'000}});
    std::vector<ctx::Pending<void>> tasks;
    for (const auto& a : asking)
        tasks.push_back(ctx::core_spawn(link_incoming_request_task(b->registry, a.session_id,
                                                                   grants::key_fp16(a.device->keys.public_key),
                                                                   a.device->id)));
    ASSERT_TRUE(test::core_task::eventually([&] { return logged("GET", "/api/link/sessions/").size() == asking.size(); }));
    service().set_faults(json::array());
    service().release_delays();
    for (auto& t : tasks) ASSERT_TRUE(t.join());

    EXPECT_EQ(b->starts().size(), 1u);
    EXPECT_EQ(b->registry->count_live(), 8u);
    std::size_t too_many = 0;
    for (const auto& e : logged("POST", "/api/link/sessions/"))
        if (e["path"].get<std::string>().ends_with("/reject") && reason_of(e) == "too_many") ++too_many;
    EXPECT_EQ(too_many, asking.size() - 1);
}

TEST_F(ConnectTest, PeerKeyThatFailsItsFingerprintEndsTheSessionWithTheCode) {
    auto a = device(17);
    device(42, {{"servedFingerprint", "0011223344556677"}});
    auto outcome = run(link_connect_device(a->registry, 42));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "key_mismatch");
    auto deletes = logged("DELETE", "/api/link/sessions/");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(reason_of(deletes[0]), "key_mismatch");
    EXPECT_TRUE(a->starts().empty());
}

TEST_F(ConnectTest, IncomingRequestWithAnotherFingerprintIsRejected) {
    device(17);
    auto b = device(42);
    auto access17 = m_devices[17]->registry->env().api_access();
    ASSERT_TRUE(access17);
    auto made = run(api::link_api_create_session(access17->client, 42));
    ASSERT_TRUE(made);
    run(link_incoming_request_task(b->registry, made->session_id, "0011223344556677", 17));
    auto rejects = logged("POST", "/api/link/sessions/" + made->session_id + "/reject");
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(reason_of(rejects[0]), "key_mismatch");
    EXPECT_TRUE(b->starts().empty());
    EXPECT_FALSE(b->registry->is_connecting(17));
}

TEST_F(ConnectTest, IncomingRequestFromAnotherDeviceThanTheSessionsPeerIsNotAccepted) {
    device(17);
    auto b = device(42);
    auto access17 = m_devices[17]->registry->env().api_access();
    auto made = run(api::link_api_create_session(access17->client, 42));
    ASSERT_TRUE(made);
    run(link_incoming_request_task(b->registry, made->session_id, "", 99));
    EXPECT_TRUE(logged("POST", "/api/link/sessions/" + made->session_id + "/accept").empty());
    EXPECT_FALSE(b->registry->is_connecting(99));
}

TEST_F(ConnectTest, AFloodOfIncomingRequestsMakesAFewServiceCalls) {
    auto b = device(42);
    auto request = [&](const std::string& sid, std::int64_t from) {
        return run(link_signal_in(b->registry, {"LinkSessionRequest",
                                                {{"sessionId", sid}, {"fromDeviceId", from}, {"fromName", "x"},
                                                 {"fromPlatform", "linux"}, {"fromKeyFingerprint", ""},
                                                 {"expiresAt", "2030-01-01T00:00:00Z"}}}));
    };
    // The session reads are held at the service while the requests come in.
    service().set_faults({{"path", "/api/link/sessions/*"}, {"method", "GET"}, {"delayMs", 60'000}});
    ASSERT_TRUE(request("ab-0", 100));
    ASSERT_TRUE(request("ab-0", 200));  // the same session again, from another sender
    const int flood = static_cast<int>(k_incoming_requests_max) + 8;
    for (int i = 1; i < flood; ++i) ASSERT_TRUE(request("ab-" + std::to_string(i), 100 + i));
    EXPECT_EQ(b->registry->incoming().in_flight(), k_incoming_requests_max);
    auto reads = [&] { return logged("GET", "/api/link/sessions/"); };
    ASSERT_TRUE(test::core_task::eventually([&] { return !reads().empty(); }));
    service().set_faults(nlohmann::json::array());
    service().release_delays();
    ASSERT_TRUE(test::core_task::eventually([&] { return b->registry->incoming().in_flight() == 0; }));

    // Once those ended, a new request is handled again.
    ASSERT_TRUE(request("abcd", 300));
    ASSERT_TRUE(test::core_task::eventually([&] { return reads().size() > k_incoming_requests_max; }));
    ASSERT_TRUE(test::core_task::eventually([&] { return b->registry->incoming().in_flight() == 0; }));
    std::vector<std::string> paths;
    for (const auto& e : reads()) paths.push_back(e["path"].get<std::string>());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < k_incoming_requests_max; ++i)
        expected.push_back("/api/link/sessions/ab-" + std::to_string(i));
    expected.push_back("/api/link/sessions/abcd");
    std::sort(paths.begin(), paths.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

TEST_F(ConnectTest, AConnectDroppedMidWayLeavesNoConnectingMark) {
    auto a = device(17);
    device(42);
    std::string error;
    auto rt = ctx::Runtime::start({"connect-drop", 1, 2}, &error);
    ASSERT_TRUE(rt) << error;
    auto pending = ctx::spawn_on(rt->handle(), link_connect_device(a->registry, 42));
    for (int i = 0; i < 500 && logged("GET", "/api/link/sessions/").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(a->registry->is_connecting(42));
    rt.reset();  // the waiting connect is dropped with its runtime
    EXPECT_FALSE(a->registry->is_connecting(42));
}

// Quick reconnects, each ended at the service by the accepting device, until that device's write
// budget runs out: the connect its budget stops is answered with "rate_limited" through the service
// at once. The connecting device's clock stands still, so only an answer (never its acceptance time)
// can end that connect.
TEST_F(ConnectTest, AnAcceptTheWriteBudgetStopsAnswersTheConnectAtOnce) {
    m_device_clock = &m_clock;
    auto a = device(17);
    auto b = device(42);
    std::optional<Result<void>> stopped;
    int rounds = 0;
    while (!stopped && rounds < 60) {
        ++rounds;
        auto connect = ctx::core_spawn(link_connect_device(a->registry, 42));
        ASSERT_TRUE(test::core_task::eventually([&] {
            pump_hub();
            return connect.is_ready();
        })) << "round " << rounds << ": the connect waits for an acceptance that does not come";
        auto outcome = connect.join();
        ASSERT_TRUE(outcome);
        if (!*outcome) {
            stopped = std::move(*outcome);
            break;
        }
        // 42 closes the session and ends it at the service; both ends drop it.
        ASSERT_TRUE(test::core_task::eventually([&] { return !b->registry->is_connecting(17); }));
        auto access = b->registry->env().api_access();
        ASSERT_TRUE(access);
        const std::string sid = b->starts().back().info.session_id;
        ASSERT_TRUE(run(api::link_api_end_session(access->client, sid, "user")));
        for (auto& d : {a, b})
            for (auto& s : d->registry->take_all()) s->stop_now();
    }
    ASSERT_TRUE(stopped) << "no connect was stopped in " << rounds << " rounds";
    EXPECT_EQ(stopped->error().code, "rate_limited");
    EXPECT_EQ(rounds, 28);  // 27 accepts and 27 ends spend the 54
    auto rejects = logged("POST", "/api/link/sessions/");
    std::erase_if(rejects, [](const json& e) { return !e["path"].get<std::string>().ends_with("/reject"); });
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(reason_of(rejects[0]), "rate_limited");
    EXPECT_EQ(rejects[0]["headers"].value("x-sync-device", ""), "42");
    EXPECT_FALSE(a->registry->is_connecting(42));
}

}  // namespace connect_test
}  // namespace velorn::core::link::connect::testing
