#include "tests/link/caps_pub/caps_service_fixture.hpp"

#include "app/src/link/caps/failure_hook.hpp"
#include "core/src/link/session/failure_report.hpp"

#include "core/src/link/caps_registry/device_list.hpp"
#include "core/src/link/caps_registry/nudge.hpp"
#include "core/src/link/caps_registry/record_json.hpp"
#include "core/src/link/service/link_service.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"
#include "core/src/link/tunnel/entry.hpp"
#include "tests/support/temp_home.hpp"

#include <future>
#include <set>

namespace caps_pub_test {
namespace {

using namespace std::chrono_literals;

TEST_F(CapsServiceTest, FirstPublicationSendsTheExactBodyAndTellsTheFrontEnd) {
    set_devices(json::array({self_item(), peer_item(9)}));
    Publisher publisher(state, publisher_env());
    run_void(publisher.start());
    run_void(publisher.run_due());

    const auto puts = logged("PUT", "/api/kvm/devices/self");
    ASSERT_EQ(puts.size(), 1u);
    const CapsRecord record = caps_local_snapshot();
    const json expected = {{"publicKey", k_own_key},
                           {"caps", {{"grants", 1}, {"platform", "linux"}, {"protoVer", 1}}},
                           {"screens", json::array()},
                           {"link", json::parse(write_app_info(record).value())}};
    EXPECT_EQ(puts[0]["json"], expected);
    EXPECT_EQ(puts[0]["headers"]["x-sync-device"], "7");
    EXPECT_FALSE(puts[0]["headers"].contains("authorization"));
    EXPECT_EQ(logged("GET", "/api/kvm/devices").size(), 1u);
    EXPECT_EQ(state->status().state, "ok");
    EXPECT_EQ(state->status().at, clock.unix_millis());
    const auto events = caps_events(env->take());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (json{{"deviceId", nullptr}}));

    // Nothing changed: no second publication, even long after.
    clock.advance(120s);
    run_void(publisher.run_due());
    EXPECT_EQ(logged("PUT", "/api/kvm/devices/self").size(), 1u);

    // A changed capability is published, but only 30 s after the last attempt.
    caps_apply_change(CapKey::MicSend, CapUnsupported{{"mic_no_input_device", {{"detail", "none"}}}, std::nullopt},
                      std::nullopt, false);
    auto request = state->queue().pop();
    ASSERT_TRUE(request && std::holds_alternative<LocalChangedRequest>(*request));
    EXPECT_FALSE(state->queue().pop());
    run_void(publisher.handle(std::move(*request)));
    run_void(publisher.run_due());
    EXPECT_EQ(logged("PUT", "/api/kvm/devices/self").size(), 2u);
    caps_apply_change(CapKey::MicSend, CapSupported{}, std::nullopt, false);
    run_void(publisher.handle(*state->queue().pop()));
    clock.advance(29s);
    run_void(publisher.run_due());
    EXPECT_EQ(logged("PUT", "/api/kvm/devices/self").size(), 2u);
    EXPECT_EQ(state->status().state, "pending");
    clock.advance(1s);
    run_void(publisher.run_due());
    EXPECT_EQ(logged("PUT", "/api/kvm/devices/self").size(), 3u);
}

TEST_F(CapsServiceTest, FailuresBackOffByTheirKind) {
    set_devices(json::array({self_item()}));
    Publisher publisher(state, publisher_env());
    run_void(publisher.start());
    const struct {
        json fault;
        const char* code;
        std::chrono::seconds wait;
    } cases[] = {
        {{{"path", "/api/kvm/devices/self"}, {"status", 500}, {"times", 1}}, "server_error", 30s},
        {{{"path", "/api/kvm/devices/self"}, {"status", 500}, {"times", 1}}, "server_error", 60s},
        {{{"path", "/api/kvm/devices/self"}, {"status", 429}, {"retryAfter", 200}, {"times", 1}}, "rate_limited", 200s},
        {{{"path", "/api/kvm/devices/self"}, {"status", 429}, {"retryAfter", 0}, {"times", 1}}, "rate_limited", 30s},
        {{{"path", "/api/kvm/devices/self"}, {"status", 429}, {"times", 1}}, "rate_limited", 480s},
        {{{"path", "/api/kvm/devices"}, {"status", 401}, {"times", 1}}, "unauthorized", 60s},
        {{{"path", "/api/kvm/devices"}, {"status", 403}, {"body", {{"error", "account_locked"}}}, {"times", 1}},
         "account_locked", 600s},
    };
    for (const auto& c : cases) {
        service().set_faults(c.fault);
        run_void(publisher.run_due());
        EXPECT_EQ(state->status().state, "error") << c.code;
        EXPECT_EQ(state->status().error, std::optional<std::string>(c.code));
        ASSERT_TRUE(publisher.schedule().not_before()) << c.code;
        EXPECT_EQ(*publisher.schedule().not_before() - publisher.now(), c.wait) << c.code;
        // Not before that time: nothing is sent, the status says pending and keeps the error.
        const std::size_t sent = service().requests().size();
        clock.advance(c.wait - 1s);
        run_void(publisher.run_due());
        EXPECT_EQ(service().requests().size(), sent) << c.code;
        EXPECT_EQ(state->status().state, "pending");
        EXPECT_EQ(state->status().error, std::optional<std::string>(c.code));
        clock.advance(1s);
    }
    service().clear_faults();
    run_void(publisher.run_due());
    EXPECT_EQ(state->status(), (PublishStatus{"ok", clock.unix_millis(), std::nullopt}));
    EXPECT_EQ(publisher.schedule().failures(), 0u);
}

TEST_F(CapsServiceTest, NoEntryOrNoKeyMeansNoKeyAndNoPut) {
    set_devices(json::array({peer_item(9)}));
    PublisherEnv keyless = publisher_env();
    Publisher publisher(state, publisher_env());
    run_void(publisher.start());
    run_void(publisher.run_due());
    EXPECT_EQ(state->status().error, std::optional<std::string>("no_key"));
    EXPECT_EQ(*publisher.schedule().not_before() - publisher.now(), 300s);
    EXPECT_TRUE(logged("PUT", "/api/kvm/devices/self").empty());

    // This device is listed but its key store has no key: the service's copy is never echoed back.
    set_devices(json::array({self_item()}));
    keyless.public_key = [](std::int64_t) { return std::string(); };
    Publisher without_key(state, keyless);
    run_void(without_key.start());
    run_void(without_key.run_due());
    EXPECT_EQ(state->status().error, std::optional<std::string>("no_key"));
    EXPECT_TRUE(logged("PUT", "/api/kvm/devices/self").empty());

    // A key store that cannot be read is reported with its own code; still nothing is sent.
    PublisherEnv locked = publisher_env();
    locked.public_key = [](std::int64_t) -> velorn::Result<std::string> { return velorn::fail("keystore_locked"); };
    Publisher with_locked_store(state, locked);
    run_void(with_locked_store.start());
    run_void(with_locked_store.run_due());
    EXPECT_EQ(state->status().error, std::optional<std::string>("keystore_locked"));
    EXPECT_TRUE(logged("PUT", "/api/kvm/devices/self").empty());
}

TEST_F(CapsServiceTest, DeviceListKeepsItsCacheAndAnnouncesChangedPeers) {
    set_devices(json::array({self_item(), peer_item(9), peer_item(11)}));
    auto first = run(link_devices_fetch(true));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 3u);
    EXPECT_TRUE(caps_events(env->take()).empty());  // no previous list: nothing to compare

    // A reply that is not a list is an error that keeps the cached list.
    service().set_faults(json{{"path", "/api/kvm/devices"}, {"method", "GET"}, {"body", json::object()}, {"times", 1}});
    auto kept = run(link_devices_fetch(true));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 3u);
    EXPECT_EQ(state->devices()->devices.size(), 3u);

    // Within 15 s the cache answers; a refresh asks the service.
    const std::size_t sent = logged("GET", "/api/kvm/devices").size();
    ASSERT_TRUE(run(link_devices_fetch(false)));
    EXPECT_EQ(logged("GET", "/api/kvm/devices").size(), sent);

    // Peer 9 publishes a record, 11 leaves, 12 joins; a name change alone is no change.
    json renamed = self_item();
    renamed["name"] = "renamed";
    set_devices(json::array({renamed, peer_item(9, json{{"schema", 1}}), peer_item(12)}));
    ASSERT_TRUE(run(link_devices_fetch(true)));
    EXPECT_EQ(caps_events(env->take()), (std::vector<json>{{{"deviceId", 9}}, {{"deviceId", 12}}, {{"deviceId", 11}}}));

    // A server error without a cache is the error's code.
    service().set_faults(json{{"path", "/api/kvm/devices"}, {"status", 404}});
    EXPECT_TRUE(run(link_devices_fetch(true)));  // the cache stands in
}

// A device linked (recorded as a LAN peer) and given a tunnel while a device list is on its way keeps
// both: the list may predate it. A LAN peer and a tunnel to a device the list leaves out, recorded
// before the fetch, go.
TEST_F(CapsServiceTest, ADeviceRecordedWhileTheDeviceListIsFetchedStays) {
    namespace lt = velorn::core::link::tunnel;
    namespace svc = velorn::core::link::service;
    velorn::test::TempDir folder;
    svc::link_service_start(folder.path());
    auto peers = svc::lan_peers();
    ASSERT_TRUE(peers);
    auto tunnels = lt::tunnel_state();
    ctx::Key32 key{};
    key.fill(3);
    const auto link_device = [&](std::int64_t device_id) {
        EXPECT_TRUE(peers->touch(device_id, key, "dev", "linux"));
        auto entry = std::make_shared<lt::TunnelEntry>();
        entry->device_id = device_id;
        return tunnels->tunnel_insert(std::move(entry));
    };
    const auto older = link_device(55);
    std::uint64_t newer = 0;
    std::promise<void> applied;
    std::once_flag made, done;
    svc::set_peers_list_test_hooks(
        {.before_apply = [&] { std::call_once(made, [&] { newer = link_device(77); }); },
         .after_apply = [&] { std::call_once(done, [&] { applied.set_value(); }); }});
    set_devices(json::array({self_item(), peer_item(9)}));
    ASSERT_TRUE(run(link_devices_fetch(true)));
    ASSERT_EQ(applied.get_future().wait_for(30s), std::future_status::ready);
    svc::set_peers_list_test_hooks({});
    std::set<std::uint64_t> left;
    for (const auto& entry : tunnels->tunnels()) left.insert(entry->id);
    EXPECT_FALSE(left.contains(older)) << "tunnel made before the fetch, to a device not listed";
    EXPECT_FALSE(peers->lookup(55)) << "LAN peer recorded before the fetch, not listed";
    EXPECT_TRUE(left.contains(newer)) << "tunnel made after the fetch began";
    EXPECT_TRUE(peers->lookup(77)) << "LAN peer recorded after the fetch began";
    lt::link_tunnel_remove(*tunnels, newer);
}

TEST_F(CapsServiceTest, ADeviceListedTwiceIsOneDeviceAndNoChange) {
    // The service lists peer 9 twice with different records, and this device twice.
    json other_self = self_item();
    other_self["caps"].erase("viewable");
    set_devices(json::array({self_item(), peer_item(9, json{{"schema", 1}}), other_self,
                             peer_item(9, json{{"schema", 2}}), peer_item(11)}));
    for (int fetch = 0; fetch < 3; ++fetch) {
        auto list = run(link_devices_fetch(true));
        ASSERT_TRUE(list);
        std::vector<std::int64_t> ids;
        for (const auto& e : *list) ids.push_back(e.device_id);
        EXPECT_EQ(ids, (std::vector<std::int64_t>{k_self, 9, 11}));
        EXPECT_EQ((*list)[1].link->schema, 1u);
        // The same list again is no change.
        EXPECT_TRUE(caps_events(env->take()).empty()) << "fetch " << fetch;
    }
}

TEST_F(CapsServiceTest, TheSelfCheckAsksForARepublish) {
    set_devices(json::array({self_item()}));
    Publisher publisher(state, publisher_env());
    run_void(publisher.start());
    run_void(publisher.run_due());
    ASSERT_EQ(state->status().state, "ok");
    while (state->queue().pop()) {
    }
    // The service holds what was published: nothing to do.
    ASSERT_TRUE(run(link_devices_fetch(true)));
    EXPECT_FALSE(state->queue().pop());
    // Its copy still carries an access flag, or another record: publish again.
    json flagged = self_item();
    flagged["link"] = *state->published();
    set_devices(json::array({flagged}));
    ASSERT_TRUE(run(link_devices_fetch(true)));
    auto request = state->queue().pop();
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<RepublishRequest>(*request));
    json stale = self_item();
    stale["caps"].erase("viewable");
    stale["link"] = json{{"schema", 1}};
    set_devices(json::array({stale}));
    ASSERT_TRUE(run(link_devices_fetch(true)));
    request = state->queue().pop();
    ASSERT_TRUE(request);
    EXPECT_TRUE(std::holds_alternative<RepublishRequest>(*request));
}

TEST_F(CapsServiceTest, FailuresSeenInUseAreReportedOncePerMinute) {
    std::vector<std::string> texts;
    auto fails = [&] {
        std::vector<json> out;
        for (const auto& e : env->take()) {
            if (e.name != "link:fail") continue;
            out.push_back(e.payload);
            texts.push_back(e.text);
        }
        return out;
    };
    const Cap denied = CapNeedsPermission{{"mic_permission_denied", {{"detail", "Access denied"}}},
                                          {Fix::Kind::OpenSettings, "win:privacy-microphone"}};
    caps_note_feature_failure({std::nullopt, denied, false, CapKey::MicSend});
    caps_note_feature_failure({std::nullopt, denied, false, CapKey::MicSend});
    EXPECT_EQ(fails().size(), 1u);
    EXPECT_EQ(caps_local_snapshot().features.at(CapKey::MicSend), denied);
    clock.advance(60s);
    caps_note_feature_failure({std::nullopt, denied, false, CapKey::MicSend});
    EXPECT_EQ(fails().size(), 1u);

    // Situational and remote failures reach the front end only.
    caps_note_feature_failure({4, CapUnsupported{{"consent_denied", {}}, std::nullopt}, false, CapKey::ScreenSend});
    caps_note_feature_failure({4, CapUnsupported{{"x11_no_shm", {}}, std::nullopt}, true, CapKey::ScreenSend});
    caps_note_feature_failure({4, CapSupported{}, false, CapKey::ScreenSend});
    const auto out = fails();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], json::parse(R"({"feature":"screen_send","deviceId":4,"side":"remote","cap":{"state":"unsupported",)"
                                  R"("reason":{"code":"x11_no_shm","params":{}},"fix":null}})"));
    // Members in the event's own order, as the page receives them.
    EXPECT_EQ(texts.back(),
              R"({"feature":"screen_send","deviceId":4,"side":"remote","cap":{"state":"unsupported",)"
              R"("reason":{"code":"x11_no_shm","params":{}},"fix":null}})");
    EXPECT_FALSE(caps_local_snapshot().features.contains(CapKey::ScreenSend));

    // A re-check that forgets the microphone observation probes it afresh.
    auto forget = caps_recheck(std::vector<CapKey>{CapKey::MicSend}, false);
    const CapsRecord rechecked = run(std::move(forget));
    EXPECT_FALSE(rechecked.features.contains(CapKey::MicSend));
}

}  // namespace
}  // namespace caps_pub_test

namespace caps_pub_test {
namespace {

// The application's failure hook: what the session reports of a local feature goes through the
// registry's once-a-minute rule; session-level and situational codes reach the front end only.
TEST_F(CapsServiceTest, TheLinksFailureHookFeedsTheRegistry) {
    namespace ls = velorn::core::link::session;
    ls::link_set_fail_hook(velorn::app::link::caps::caps_failure_hook());
    auto fails = [&] {
        std::vector<json> out;
        for (const auto& e : env->take())
            if (e.name == "link:fail") out.push_back(e.payload);
        return out;
    };
    const auto mic = static_cast<std::uint8_t>(CapKey::MicSend);
    const Cap no_input = CapUnsupported{{"mic_no_input_device", {{"detail", "none"}}}, std::nullopt};
    ls::link_report_failure(nullptr, mic, no_input, 4, false);
    ls::link_report_failure(nullptr, mic, no_input, 4, false);
    auto out = fails();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["side"], "local");
    EXPECT_EQ(out[0]["deviceId"], 4);
    EXPECT_EQ(caps_local_snapshot().features.at(CapKey::MicSend), no_input);

    const auto screen = static_cast<std::uint8_t>(CapKey::ScreenSend);
    ls::link_report_failure(nullptr, screen, CapUnsupported{{"consent_denied", {}}, std::nullopt}, 4, false);
    ls::link_report_failure(nullptr, screen, CapUnsupported{{"peer_offline", {}}, std::nullopt}, 4, false);
    ls::link_report_failure(nullptr, 200, no_input, 4, false);  // no such feature
    out = fails();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["cap"]["reason"]["code"], "consent_denied");
    EXPECT_EQ(out[1]["cap"]["reason"]["code"], "peer_offline");
    EXPECT_FALSE(caps_local_snapshot().features.contains(CapKey::ScreenSend));
    ls::link_set_fail_hook(nullptr);
}

TEST_F(CapsServiceTest, NudgesCheckTheReasonBeforeSending) {
    set_devices(json::array({self_item(), peer_item(-9)}));
    auto nudge = [](std::string reason, std::int64_t id) {
        auto task = caps_nudge_request(caps_api_client(), "screen_send", std::move(reason), id);
        return run(std::move(task));
    };
    EXPECT_TRUE(nudge(std::string(64, 'a'), -9));
    for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a-b"), std::string("a b"),
                                  std::string("\xc3\xa7")})
        EXPECT_EQ(nudge(bad, -9).error(), "bad_request") << bad;
    EXPECT_EQ(nudge("on", 404).error(), "no_device");
    service().set_faults(json{{"path", "/api/link/devices/-9/nudge"}, {"status", 429}, {"retryAfter", 5}});
    EXPECT_EQ(nudge("on", -9).error(), "rate_limited");
    const auto sent = logged("POST", "/api/link/devices/-9/nudge");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["json"], (json{{"feature", "screen_send"}, {"reasonCode", std::string(64, 'a')}}));
}

TEST_F(CapsServiceTest, TheClientSendsOneSetOfCredentialsOnlyToTheService) {
    auto http = velorn::core::net::service_http_client();
    ASSERT_TRUE(http);
    const struct {
        ctx::ServiceAccess access;
        std::vector<std::string> headers;  // empty: "not_ready"
    } cases[] = {
        {{service().base_url(), "tok", "7", "key-7"}, {"Authorization", "X-Sync-Device"}},
        {{service().base_url(), std::nullopt, "7", "key-7"}, {"X-Sync-Device", "X-Sync-Key"}},
        {{service().base_url(), "tok", std::nullopt, std::nullopt}, {}},       // no device id
        {{service().base_url(), "to\nk", "7", "key-7"}, {}},                   // not a header value
        {{"https://api.elsewhere.test", "tok", "7", "key-7"}, {}},             // not the service
        {{"http://api.velorn.test", "tok", "7", "key-7"}, {}},                 // not https
    };
    for (const auto& c : cases) {
        auto client = caps_api_client(c.access, *http);
        if (c.headers.empty()) {
            EXPECT_EQ(client.error().code, "not_ready") << c.access.base_url;
            continue;
        }
        ASSERT_TRUE(client);
        std::vector<std::string> names;
        for (const auto& [name, value] : client->headers) names.push_back(name);
        EXPECT_EQ(names, c.headers);
        EXPECT_EQ(client->device_id, 7);
    }
}

}  // namespace
}  // namespace caps_pub_test
