#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/src/fs/state_file.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/consent/list.hpp"
#include "core/src/link/session/hub_events.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/session/registry.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/app_harness.hpp"

namespace {

using namespace velorn;
using nlohmann::json;
using test::AppHarness;

constexpr const char* k_grants = R"({"mine":[{"grantee":42,"granteeName":"Laptop",
  "granteePk":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","granteeFp16":"648aa5c579fb30f3",
  "features":["screen","input"],"version":10,"updatedAt":1,"published":true}],"toMe":[]})";

// The application started with a grants file already in its data folder.
struct Started {
    AppHarness h{AppHarness::Options{.run_setup = false}};
    Started() {
        std::filesystem::create_directories(h.app().dirs().data);
        std::ofstream(h.app().dirs().data / "link_grants.json") << k_grants;
        auto r = h.application().setup();
        EXPECT_TRUE(r);
    }
};

TEST(GrantCommands, RevokeRoundTrip) {
    Started s;
    auto& h = s.h;
    auto state = json::parse(h.call("grants_state").json);
    EXPECT_EQ(state["mine"][0]["features"], json::parse(R"(["input","screen"])"));
    EXPECT_EQ(state["server"], "unknown");
    EXPECT_EQ(state["offerable"],
              json::parse(R"(["input","clipboard","screen","audio","mic","files","drive"])"));

    auto view = json::parse(h.call("grant_set", R"({"deviceId":42,"feature":"screen","on":false})").json);
    EXPECT_EQ(view["mine"][0]["features"], json::parse(R"(["input"])"));
    EXPECT_FALSE(view["mine"][0]["published"].get<bool>());
    EXPECT_EQ(h.shell().emitted_named("grants:changed").at(0).payload, R"({"deviceId":42})");
    auto saved = json::parse(*core::fs::read_file(h.app().dirs().data / "link_grants.json"));
    EXPECT_EQ(saved["mine"][0]["features"], json::parse(R"(["input"])"));

    // Revoking what is not held changes nothing.
    h.shell().clear_events();
    view = json::parse(h.call("grant_set", R"({"deviceId":42,"feature":"mic","on":false})").json);
    EXPECT_EQ(view["mine"][0]["features"], json::parse(R"(["input"])"));
    EXPECT_TRUE(h.shell().emitted_named("grants:changed").empty());
}

TEST(GrantCommands, MainWindowOnlyAndArguments) {
    Started s;
    auto& h = s.h;
    ASSERT_TRUE(h.shell().open_window({.label = "helper", .title = "h", .url = "velorn-app://localhost/"}));
    for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
             {"grants_state", "{}"},
             {"grant_set", R"({"deviceId":42,"feature":"input","on":false})"},
             {"usage_set", R"({"deviceId":42,"key":"micTx","on":false})"},
             {"grants_hub_in", "{}"}}) {
        EXPECT_EQ(h.shell().call("helper", command, body).json, R"("forbidden")") << command;
    }
    EXPECT_EQ(json::parse(h.call("grants_state").json)["mine"][0]["features"].size(), 2u);

    auto bad = h.call("grant_set", R"({"deviceId":42,"feature":"teleport","on":true})");
    EXPECT_FALSE(bad.resolved);
    EXPECT_NE(bad.json.find("invalid args `feature` for command `grant_set`"), std::string::npos);
    bad = h.call("grant_set", R"({"deviceId":12.0,"feature":"input","on":true})");
    EXPECT_NE(bad.json.find("invalid args `deviceId`"), std::string::npos);
    // Granting needs the service's device list; without a signed-in service there is none.
    EXPECT_EQ(h.call("grant_set", R"({"deviceId":43,"feature":"clipboard","on":true})").json,
              R"("not_ready")");
    EXPECT_EQ(h.call("grant_set", R"({"deviceId":43,"feature":"shell","on":true})").json,
              R"("not_offerable")");
    EXPECT_EQ(h.call("grant_regrant", R"({"deviceId":43})").json, R"("not_granted")");
    EXPECT_EQ(h.call("grants_hub_in").json, "null");
}

TEST(GrantCommands, UsageSwitches) {
    Started s;
    auto& h = s.h;
    auto view = json::parse(h.call("usage_set", R"({"deviceId":7,"key":"mic_tx","on":false})").json);
    EXPECT_EQ(view["usage"]["7"], json::parse(R"({"control":true,"clipboard":true,"audioRx":true,
        "mutePeerSpeaker":true,"micTx":false,"drive":true,"files":true})"));
    EXPECT_EQ(h.shell().emitted_named("grants:changed").size(), 1u);
    h.call("usage_set", R"({"deviceId":7,"key":"micTx","on":false})");
    EXPECT_EQ(h.shell().emitted_named("grants:changed").size(), 1u);  // no change, no event
    EXPECT_EQ(h.call("usage_set", R"({"deviceId":7,"key":"MICTX","on":false})").json, R"("bad_usage_key")");
    EXPECT_TRUE(std::filesystem::exists(h.app().dirs().data / "link_usage.json"));
}

// The grants and the consent gate as the started application wires them to link sessions.
TEST(GrantCommands, LinkSessionsCarryGrantsAndConsent) {
    Started s;
    auto& h = s.h;
    namespace ls = core::link::session;
    auto link = std::make_shared<test::FakeLink>(ls::PeerRecord{"Laptop", "linux", "", 42});
    ls::session_registry()->insert_live(42, link);
    auto grants_sent = [&] {
        std::vector<json> out;
        for (const auto& batch : link->sent)
            for (const auto& r : batch)
                if (r.kind == 0xB8) out.push_back(json::parse(r.payload));
        return out;
    };

    // A session that becomes ready learns what this device granted its peer.
    ls::emit_link_session({"s1", {}, 42, 4, 255, std::nullopt});
    ASSERT_EQ(grants_sent().size(), 1u);
    EXPECT_EQ(grants_sent()[0]["features"], json::parse(R"(["input","screen"])"));

    // The gate in front of the peer's channels answers from the grants.
    ls::PeerKey key{};
    key.fill(3);
    auto gate = ls::link_context()->gate();
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->check(link->peer(), key, 5), std::nullopt);
    EXPECT_EQ(gate->check(link->peer(), key, 6), 10);
    EXPECT_EQ(h.shell().emitted_named("link:consent").size(), 2u);

    // Revoking the screen closes the open screen channel and tells the peer.
    core::link::consent::consent_add(link->peer(), core::link::audit::ConsentScope::Screen, 5, 16, link);
    h.call("grant_set", R"({"deviceId":42,"feature":"screen","on":false})");
    EXPECT_EQ(link->closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{16, 10}}));
    EXPECT_TRUE(core::link::consent::consent_list().empty());
    EXPECT_EQ(grants_sent().back()["features"], json::parse(R"(["input"])"));

    // A channel request the service relays but the grants do not cover is recorded.
    ls::link_dispatch_hub_event({"LinkChannelRequest", {{"sessionId", "s1"}, {"fromDeviceId", 42}, {"kind", "mic"}}});
    auto log = core::link::audit::read_audit_log(h.app().dirs().data);
    ASSERT_TRUE(log);
    std::vector<std::string> events;
    for (const auto& r : log->records) events.push_back(r["event"].get<std::string>() + ":" + r.value("reason", r.value("result", "")));
    EXPECT_EQ(events, (std::vector<std::string>{"consent:allow", "consent:not_granted", "stop:grant_revoked",
                                                "channel_request:server_grants_stale_mic"}));

    // The peer's own grants message reaches what this device was granted.
    const std::string msg = R"({"k":"grants","version":2,"features":["files"],"fp":"","ports":[]})";
    ls::link_notify_control_listeners(42, {0xB8, {msg.begin(), msg.end()}});
    auto state = json::parse(h.call("grants_state").json);
    EXPECT_EQ(state["toMe"][0]["granter"], 42);
}


// The audit log as the main window pages through it; other windows get nothing.
TEST(GrantCommands, AuditLogPages) {
    AppHarness h{AppHarness::Options{.run_setup = false}};
    std::filesystem::create_directories(h.app().dirs().data);
    std::ofstream(h.app().dirs().data / "link_audit.jsonl")
        << R"({"at":1,"event":"consent","deviceId":42,"name":"Laptop","result":"allow"})" "\n"
        << "not a record\n"
        << R"({"at":2,"event":"stop","reason":"grant_revoked"})" "\n"
        << R"({"at":3,"event":"consent","deviceId":42,"name":"Laptop","result":"not_granted"})" "\n";
    ASSERT_TRUE(h.application().setup());
    const struct {
        const char* args;
        const char* answer;
    } cases[] = {
        {"{}", R"({"records":[{"at":3,"event":"consent","deviceId":42,"name":"Laptop","result":"not_granted"},)"
               R"({"at":2,"event":"stop","reason":"grant_revoked"},)"
               R"({"at":1,"event":"consent","deviceId":42,"name":"Laptop","result":"allow"}],"matched":3,"unreadable":1})"},
        {R"({"deviceId":42,"limit":1,"skip":1})",
         R"({"records":[{"at":1,"event":"consent","deviceId":42,"name":"Laptop","result":"allow"}],"matched":2,"unreadable":1})"},
        {R"({"event":"stop"})", R"({"records":[{"at":2,"event":"stop","reason":"grant_revoked"}],"matched":1,"unreadable":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto a = h.call("link_audit", c.args);
        ASSERT_TRUE(a.resolved) << a.json;
        // Keys of a record come back in name order: compare the values, not the text.
        EXPECT_EQ(json::parse(a.json), json::parse(c.answer));
    }
    const auto other = h.shell().call("helper", "link_audit", "{}");
    EXPECT_FALSE(other.resolved);
    EXPECT_EQ(other.json, R"("forbidden")");
    const auto bad = h.call("link_audit", R"({"limit":-1})");
    EXPECT_FALSE(bad.resolved);
}

}  // namespace
