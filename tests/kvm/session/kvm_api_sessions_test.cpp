// The KVM API session requests against the stand-in service (create, end, reject, the ids placed in
// paths), the device list and layouts, the start-up clean-up, and the plain forms of the replies.

#include <gtest/gtest.h>

#include "tests/kvm/session/kvm_api_fixture.hpp"

namespace kvm_api_test {
namespace {

TEST_F(KvmApi, SessionRoadThroughTheService) {
    auto created = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
    ASSERT_TRUE(created) << created.error().code;
    const std::string sid = (*created)["sessionId"];
    auto relay = core::kvm::session::kvm_on_ticket(*created);
    ASSERT_TRUE(relay);
    EXPECT_TRUE(relay->relay_url.starts_with("wss://"));

    auto again = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "conflict");

    auto live = request(b, "GET", "/api/kvm/sessions?live=1");
    ASSERT_TRUE(live);
    ASSERT_EQ((*live)["items"].size(), 1u);
    EXPECT_EQ((*live)["items"][0]["sessionId"], sid);

    auto accepted = request(b, "POST", "/api/kvm/sessions/" + sid + "/accept", json::object());
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(core::kvm::session::kvm_on_ticket(*accepted));
    auto ticket = request(a, "POST", "/api/kvm/sessions/" + sid + "/ticket");
    ASSERT_TRUE(ticket);
    EXPECT_TRUE((*ticket)["ticket"].is_string());

    ASSERT_TRUE(run_on_core(core::kvm::session::kvm_api_end_session(b, sid, "a reason with blanks")));
    const json log = service().requests();
    EXPECT_EQ(log.back()["method"], "DELETE");
    EXPECT_EQ(log.back()["json"], (json{{"reason", "error"}}));
    auto gone = request(a, "POST", "/api/kvm/sessions/" + sid + "/ticket");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, "not_live");

    // The hub events each side's front end hands in through kvm_signal_in.
    auto feed = service().call("GET", "/__test/hub?since=0");
    ASSERT_TRUE(feed);
    std::vector<std::pair<std::int64_t, std::string>> events;
    const json fed = json::parse(feed->body);
    for (const auto& e : fed["events"])
        if (e["payload"].value("sessionId", "") == sid) events.emplace_back(e["toDeviceId"], e["event"]);
    EXPECT_EQ(events, (std::vector<std::pair<std::int64_t, std::string>>{
                          {22, "KvmSessionRequest"}, {11, "KvmSessionAccepted"}, {11, "KvmSessionEnded"}}))
        << feed->body;
}

TEST_F(KvmApi, RejectSendsOnlyKnownReasons) {
    const struct {
        const char* given;
        const char* sent;
    } cases[] = {{"busy", "busy"}, {"no_emergency", "no_emergency"}, {"timeout", "timeout"}, {"user", "denied"},
                 {"", "denied"}};
    for (const auto& c : cases) {
        auto created = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
        ASSERT_TRUE(created);
        ASSERT_TRUE(run_on_core(core::kvm::session::kvm_api_reject_session(b, (*created)["sessionId"], c.given)));
        const json log = service().requests();
        EXPECT_EQ(log.back()["json"], (json{{"reason", c.sent}})) << c.given;
    }
}

TEST_F(KvmApi, SessionIdsPlacedInPathsAreChecked) {
    const char* bad[] = {"", "3f2a_0b", "g", "../devices", "a/b", "a?b", "a%2F", "a b", "3f2a\n0b"};
    for (const char* id : bad) {
        service().clear_requests();
        auto ended = run_on_core(core::kvm::session::kvm_api_end_session(a, id, "x"));
        ASSERT_FALSE(ended) << id;
        EXPECT_EQ(ended.error().code, "bad_session") << id;
        auto rejected = run_on_core(core::kvm::session::kvm_api_reject_session(a, id, "busy"));
        ASSERT_FALSE(rejected) << id;
        EXPECT_EQ(rejected.error().code, "bad_session") << id;
        EXPECT_EQ(logged("/api/"), 0u) << id;
    }
    EXPECT_FALSE(core::kvm::session::kvm_api_session_code(std::string(65, 'a')));
    EXPECT_TRUE(core::kvm::session::kvm_api_session_code(std::string(64, 'a')));
    EXPECT_EQ(*core::kvm::session::kvm_api_session_code("3f2a-0B"), "3f2a-0B");
}

TEST_F(KvmApi, DeviceListAndLayouts) {
    service().set_faults({{"path", "/api/kvm/devices"}, {"status", 200}, {"times", 1}});
    auto empty = run_on_core(core::kvm::session::kvm_api_list_devices(a));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, "server_error");
    service().set_faults({{"path", "/api/kvm/devices"}, {"status", 200}, {"body", json::array({{{"deviceId", 1}}})}});
    auto listed = run_on_core(core::kvm::session::kvm_api_list_devices(a));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    service().clear_faults();

    // A write names the version it builds on; the service answers with the one it stored.
    auto put = run_on_core(core::kvm::session::kvm_api_put_layout(a, 0, json{{"grid", json::array({11, 22})}}));
    ASSERT_TRUE(put) << put.error().code;
    EXPECT_EQ((*put)["version"], 1);
    EXPECT_EQ(service().requests().back()["json"], (json{{"version", 0}, {"layout", {{"grid", {11, 22}}}}}));
    auto stale = run_on_core(core::kvm::session::kvm_api_put_layout(a, 0, json::object()));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "version_conflict");
    auto read = request(b, "GET", "/api/kvm/devices/11/layout");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["version"], 1);
}

// The start-up clean-up ends what this device recorded, never a peer's fresh request the service lists.
TEST_F(KvmApi, CleanupEndsOnlyRecordedSessions) {
    for (const json& s : {json{{"sessionId", "aa-1"}, {"fromDeviceId", 11}, {"toDeviceId", 22}, {"state", "live"}},
                          json{{"sessionId", "bb-2"}, {"fromDeviceId", 22}, {"toDeviceId", 11}, {"state", "pending"}}})
        ASSERT_EQ(service().call("POST", "/__test/kvm/sessions", s.dump())->status, 200);
    test::TempDir dir;
    core::kvm::session::LiveSessions live(dir.path(), {"aa-1", "cc-3", "zz/../x", "aa-1"});
    ASSERT_TRUE(live.save("current-1"));
    auto kept = run_on_core(core::kvm::session::kvm_live_cleanup(a, {"aa-1", "cc-3", "zz/../x", "aa-1"}, live));
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(core::kvm::session::kvm_live_read(dir.path()), (std::vector<std::string>{"current-1"}));
    auto sessions = service().call("GET", "/__test/kvm/sessions");
    ASSERT_TRUE(sessions);
    std::map<std::string, std::string> states;
    for (const auto& s : json::parse(sessions->body)) states[s["sessionId"]] = s["state"];
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"aa-1", "ended"}, {"bb-2", "pending"}}));
    std::size_t deletes = 0;
    for (const auto& r : service().requests())
        if (r["method"] == "DELETE") ++deletes;
    EXPECT_EQ(deletes, 2u);  // aa-1 once, cc-3; the bad id never leaves the process
}

TEST_F(KvmApi, CleanupKeepsWhatTheNetworkLost) {
    service().set_faults({{"method", "DELETE"}, {"path", "/api/kvm/sessions/*"}, {"drop", true}});
    test::TempDir dir;
    core::kvm::session::LiveSessions live(dir.path(), {"aa-1", "bb-2"});
    auto kept = run_on_core(core::kvm::session::kvm_live_cleanup(a, {"aa-1", "bb-2"}, live));
    EXPECT_EQ(kept, (std::vector<std::string>{"aa-1", "bb-2"}));
    EXPECT_EQ(live.ids(), (std::vector<std::string>{"aa-1", "bb-2"}));
    service().set_faults({{"method", "DELETE"}, {"path", "/api/kvm/sessions/*"}, {"status", 429}});
    kept = run_on_core(core::kvm::session::kvm_live_cleanup(a, {"aa-1"}, live));
    EXPECT_TRUE(kept.empty());  // a refusal other than the network's leaves the record
    EXPECT_EQ(live.ids(), (std::vector<std::string>{"bb-2"}));
}

TEST(KvmApiForms, ErrorCodeSanitize) {
    const struct {
        std::string in, out;
    } cases[] = {{"daily_cap", "daily_cap"}, {"", "error"},          {std::string(32, 'Z'), std::string(32, 'Z')},
                 {std::string(33, 'Z'), "error"}, {"a-b", "error"}, {"<b>", "error"},
                 {"a\x7f", "error"},        {std::string("a\0b", 3), "error"}};
    for (const auto& c : cases) EXPECT_EQ(core::kvm::session::api_error_code_sanitize(c.in), c.out) << c.in;
}

TEST(KvmApiForms, DeviceAddresses) {
    const json value = json::array({
        {{"ip", "192.168.1.5"}, {"port", 40123}},
        {{"ip", "fe80::1"}, {"port", 1024}},
        {{"ip", "10.0.0.1"}, {"port", 80}},
        {{"ip", "8.8.8.8"}, {"port", 5000}},
        {{"ip", "127.0.0.1"}, {"port", 5000}},
        {{"ip", "::1"}, {"port", 5000}},
        {{"ip", "[fe80::1]"}, {"port", 5000}},
        {{"ip", "fe80::1%eth0"}, {"port", 5000}},
        {{"ip", "192.168.1.5:80"}, {"port", 5000}},
        {{"ip", "192.168.001.5"}, {"port", 5000}},
        {{"ip", "fd00::5"}, {"port", 65535}},
        {{"ip", "172.31.0.1"}, {"port", 65536}},
        {{"ip", "172.32.0.1"}, {"port", 5000}},
        {{"ip", "169.254.3.3"}, {"port", -1}},
        {{"ip", "169.254.3.3"}, {"port", 5000.5}},
        {{"ip", 3232235781}, {"port", 5000}},
        "192.168.1.9",
    });
    using core::kvm::session::DeviceAddr;
    EXPECT_EQ(core::kvm::session::device_addr_json(value, false),
              (std::vector<DeviceAddr>{{"192.168.1.5", 40123}, {"fe80::1", 1024}, {"fd00::5", 65535}}));
    EXPECT_EQ(core::kvm::session::device_addr_json(value, true).size(), 5u);
    json many = json::array();
    for (int i = 0; i < 12; ++i) many.push_back({{"ip", "10.0.0." + std::to_string(i)}, {"port", 2000}});
    EXPECT_EQ(core::kvm::session::device_addr_json(many, false).size(), 8u);
    EXPECT_TRUE(core::kvm::session::device_addr_json(json::object(), true).empty());
}

TEST(KvmApiForms, SelfDeviceMerge) {
    using ojson = nlohmann::ordered_json;
    ojson record = {{"name", "a"}, {"caps", {{"x", 1}, {"y", 2}}}, {"screens", ojson::array()}, {"publicKey", "k"}};
    core::kvm::session::kvm_self_device_json(record, {{"caps", {{"y", 3}, {"z", 4}}}, {"screens", 5}, {"publicKey", "evil"},
                                             {"name", "b"}, {"link", {{"v", 1}}}});
    EXPECT_EQ(record, (ojson{{"name", "b"}, {"caps", {{"x", 1}, {"y", 3}, {"z", 4}}}, {"screens", ojson::array()},
                            {"publicKey", "k"}, {"link", {{"v", 1}}}}));
    ojson bare = {{"name", "a"}};
    core::kvm::session::kvm_self_device_json(bare, {{"caps", {{"y", 3}}}});
    EXPECT_EQ(bare, (ojson{{"name", "a"}}));
    core::kvm::session::kvm_self_device_json(bare, {{"caps", 7}});
    EXPECT_EQ(bare, (ojson{{"name", "a"}, {"caps", 7}}));
}

}  // namespace
}  // namespace kvm_api_test
