// The poll: relay availability and reachability, the one-time reconciliation of the service's
// session list (asked again after a failure), and which devices are dialled.

#include <gtest/gtest.h>

#include "core/src/link/api/sessions.hpp"
#include "core/src/link/connect/availability.hpp"
#include "core/src/link/lan/peers.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/connect_fixture.hpp"

namespace velorn::core::link::connect::testing {
namespace availability_test {

using nlohmann::json;

TEST(Availability, RecordReading) {
    auto a = read_availability({{"enabled", true}, {"turn", false}, {"turnReason", "quota"}, {"x", 1}});
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->enabled);
    EXPECT_EQ(a->turn_reason, "quota");
    EXPECT_FALSE(a->tunnel_turn);
    EXPECT_TRUE(read_availability(json::array({true, true, nullptr, nullptr, nullptr, 12})));
    for (const auto& bad : {json{{"turn", true}}, json{{"enabled", true}},
                            json{{"enabled", true}, {"turn", true}, {"tunnelRelayKbps", -1}},
                            json{{"enabled", true}, {"turn", true}, {"tunnelRelayKbps", 4294967296LL}},
                            json{{"enabled", 1}, {"turn", true}}, json::array({true}), json("x")})
        EXPECT_FALSE(read_availability(bad)) << bad.dump();
}

TEST(Availability, PhonesAreRecognised) {
    EXPECT_TRUE(peer_is_phone("android-13", nullptr));
    EXPECT_FALSE(peer_is_phone("Android", nullptr));
    EXPECT_FALSE(peer_is_phone("androi", nullptr));
    json link = {{"platform", "android"}};
    EXPECT_TRUE(peer_is_phone("", &link));
    json refused = {{"features", {{"transport_rtc", {{"state", "unsupported"}, {"reason", {{"code", "android_no_link"}}}}}}}};
    EXPECT_TRUE(peer_is_phone("linux", &refused));
    json other = {{"features", {{"transport_rtc", {{"state", "unsupported"}, {"reason", {{"code", "x"}}}}}}}};
    EXPECT_FALSE(peer_is_phone("linux", &other));
}

class AvailabilityPoll : public ConnectTest {};

TEST_F(AvailabilityPoll, ReachabilityAndTheCachedRecord) {
    auto a = device(17);
    ASSERT_TRUE(service().call("POST", "/__test/link/availability", json{{"enabled", false}, {"turn", false}, {"turnReason", "quota"}}.dump()));
    run(link_availability_cycle(a->registry));
    EXPECT_TRUE(a->registry->server_reachable.load());
    auto tunnel = a->registry->tunnel_availability();
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->tunnel_turn_reason, "quota");
    EXPECT_FALSE(tunnel->tunnel_turn);
    EXPECT_EQ(tunnel->tunnel_relay_kbps, 0u);
    EXPECT_TRUE(logged("GET", "/api/kvm/devices").empty());  // automatic connects are off

    service().set_faults({{"path", "/api/link/availability"}, {"status", 403}});
    run(link_availability_cycle(a->registry));
    EXPECT_TRUE(a->registry->server_reachable.load());  // the service answered
    service().set_faults({{"path", "/api/link/availability"}, {"status", 200}, {"body", {{"turn", true}}}});
    run(link_availability_cycle(a->registry));
    EXPECT_FALSE(a->registry->server_reachable.load());
    EXPECT_EQ(a->registry->tunnel_availability()->tunnel_turn_reason, "quota");  // kept
}

TEST_F(AvailabilityPoll, StaleSessionsAreEndedOnceAndAFailedListIsAskedAgain) {
    auto a = device(17);
    auto b = device(42);
    device(43);
    device(44);
    auto access17 = a->registry->env().api_access();
    auto access42 = b->registry->env().api_access();
    auto stale = run(api::link_api_create_session(access17->client, 43));      // 17 created, not held
    auto incoming = run(api::link_api_create_session(access42->client, 17));   // pending, role b: kept
    auto held = run(api::link_api_create_session(access17->client, 44));
    ASSERT_TRUE(stale && incoming && held);
    a->registry->insert(std::make_shared<FakeSession>(held->session_id, 44));

    service().set_faults({{"path", "/api/link/sessions"}, {"method", "GET"}, {"status", 503}, {"times", 1}});
    run(link_availability_cycle(a->registry));
    EXPECT_FALSE(a->registry->sessions_reconciled.load());
    EXPECT_TRUE(logged("DELETE").empty());

    run(link_availability_cycle(a->registry));
    EXPECT_TRUE(a->registry->sessions_reconciled.load());
    auto deletes = logged("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["path"], "/api/link/sessions/" + stale->session_id);
    EXPECT_EQ(deletes[0]["json"]["reason"], "restart");

    service().clear_requests();
    run(link_availability_cycle(a->registry));
    EXPECT_TRUE(logged("GET", "/api/link/sessions").empty());
}

TEST_F(AvailabilityPoll, OnlyTrustedOnlineDevicesWithGreaterIdsAreDialled) {
    auto a = device(17);
    auto other_key = noise::KeyPair::generate();
    device(42);                                        // pinned with its key: dialled
    device(43, {{"online", false}});                   // offline
    device(44, {{"platform", "android-14"}});          // a phone
    device(45);                                        // nobody trusts it
    device(5);                                         // smaller id: it dials us
    device(46, {{"link", nullptr}});                   // no link record
    device(47);                                        // LAN allow list with another key
    std::map<std::int64_t, ctx::Key32> pins = {{42, m_devices[42]->keys.public_key},
                                               {43, m_devices[43]->keys.public_key},
                                               {44, m_devices[44]->keys.public_key},
                                               {5, m_devices[5]->keys.public_key},
                                               {46, m_devices[46]->keys.public_key}};
    auto env = a->registry->env();
    env.pinned_key = [pins](std::int64_t id) -> std::optional<ctx::Key32> {
        auto it = pins.find(id);
        return it == pins.end() ? std::nullopt : std::optional(it->second);
    };
    env.granted_any = [](std::int64_t) { return false; };
    env.lan_peer_key = [k = other_key.public_key](std::int64_t id) -> std::optional<ctx::Key32> {
        return id == 47 ? std::optional(k) : std::nullopt;
    };
    env.timings.accept_wait = std::chrono::milliseconds(200);
    auto registry = std::make_shared<SessionRegistry>(std::move(env));
    ASSERT_TRUE(service().call("POST", "/__test/link/availability", json{{"enabled", true}, {"turn", false}}.dump()));
    run(link_availability_cycle(registry));
    // The warm-up runs on its own; its create is the one to look for.
    for (int i = 0; i < 500 && logged("POST", "/api/link/sessions").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto creates = logged("POST", "/api/link/sessions");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]["json"]["peerDeviceId"], 42);
}

// A LAN peer the service's device list no longer names, or names as revoked, leaves the allow list
// (and its file) at the poll, whether or not it has a session.
TEST_F(AvailabilityPoll, DevicesGoneFromTheDeviceListLeaveTheLanAllowList) {
    auto a = device(17);
    device(42);
    device(43);
    test::TempHome home;
    auto peers = std::make_shared<lan::LanPeers>();
    peers->load(home.root());
    ctx::Key32 key{};
    key.fill(2);
    for (std::int64_t id : {42, 43, 99}) ASSERT_TRUE(peers->touch(id, key, "n", "linux"));
    json devices = json::array();
    for (std::int64_t id : {17, 42, 43}) {
        json item = {{"deviceId", id}, {"online", false}, {"name", "dev"}};
        if (id == 43) item["revoked"] = true;
        devices.push_back(item);
    }
    ASSERT_TRUE(service().call("POST", "/__test/grants/devices", devices.dump()));
    auto env = a->registry->env();
    env.lan_peers_keep_listed = [peers](const json& reply, std::int64_t own, service::PeersListMark) {
        if (auto listed = lan::lan_listed_devices(reply, own)) (void)peers->retain(*listed);
    };
    auto registry = std::make_shared<SessionRegistry>(std::move(env));
    ASSERT_TRUE(service().call("POST", "/__test/link/availability", json{{"enabled", true}, {"turn", false}}.dump()));
    run(link_availability_cycle(registry));
    ASSERT_FALSE(logged("GET", "/api/kvm/devices").empty());
    lan::LanPeers reread;
    reread.load(home.root());
    for (auto* table : {peers.get(), &reread}) {
        EXPECT_TRUE(table->lookup(42));
        EXPECT_FALSE(table->lookup(43)) << "marked revoked";
        EXPECT_FALSE(table->lookup(99)) << "no longer listed";
    }
}

TEST_F(AvailabilityPoll, NoDialWhileEightSessionsAreLive) {
    auto a = device(17);
    device(42);
    auto env = a->registry->env();
    env.granted_any = [](std::int64_t) { return true; };
    auto registry = std::make_shared<SessionRegistry>(std::move(env));
    for (int i = 0; i < 8; ++i) registry->insert(std::make_shared<FakeSession>("s-" + std::to_string(i), 100 + i));
    ASSERT_TRUE(service().call("POST", "/__test/link/availability", json{{"enabled", true}, {"turn", false}}.dump()));
    run(link_availability_cycle(registry));
    EXPECT_TRUE(logged("POST", "/api/link/sessions").empty());
}

}  // namespace availability_test
}  // namespace velorn::core::link::connect::testing
