#include <gtest/gtest.h>

#include "app/src/link/pair/pair_states.hpp"
#include "core/src/link/caps_registry/device_entry.hpp"
#include "core/src/link/caps_registry/record_json.hpp"

namespace caps_devices_pairs_test {
namespace {

using namespace velorn::core::link::caps_registry;
using velorn::app::link::pair::caps_pair_states;
using velorn::app::link::pair::pair_entry_to_json;
using velorn::app::link::pair::PairInput;
using velorn::core::grants::GrantFeature;
using nlohmann::json;

TEST(DeviceEntries, ReadItemsAsTheServiceSendsThem) {
    const json list = json::parse(R"([
        {"deviceId": 7, "name": "desk", "online": true, "caps": {"grants": 2, "controllable": true}},
        {"deviceId": -5, "caps": {"platform": "windows", "grants": 0}, "online": "true", "link": {"schema": "x"}},
        {"deviceId": "12"}, {"deviceId": 12.5}, {"deviceId": 9223372036854775808}, "x",
        {"deviceId": 8, "platform": "android", "caps": {"grants": 1.5}}
    ])");
    auto entries = caps_device_list_from_json(list, 7);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_TRUE((*entries)[0].is_this && (*entries)[0].online && (*entries)[0].grants && (*entries)[0].controllable);
    EXPECT_EQ((*entries)[1].platform, "windows");
    EXPECT_FALSE((*entries)[1].online || (*entries)[1].grants || (*entries)[1].link);
    EXPECT_EQ((*entries)[2].platform, "android");
    EXPECT_FALSE((*entries)[2].grants);
    EXPECT_FALSE(caps_device_list_from_json(json::object(), 7));
}

TEST(DeviceEntries, APeerRecordLongerThanAnyDeviceMayPublishIsNotRead) {
    // Records of 8,192 and 8,193 bytes in compact form, most of them unknown features.
    auto record_of = [](std::size_t bytes) {
        json features = json::object();
        for (int i = 0; i < 100; ++i) features["future_feature_" + std::to_string(i)] = json{{"state", "checking"}};
        json link = {{"schema", 1u}, {"appVersion", ""}, {"features", features}};
        const std::size_t base = link.dump().size();
        link["appVersion"] = std::string(bytes - base, 'v');
        return link;
    };
    for (std::size_t bytes : {k_caps_json_limit, k_caps_json_limit + 1}) {
        const json link = record_of(bytes);
        ASSERT_EQ(link.dump().size(), bytes);
        auto entry = caps_device_entry_from_json(json{{"deviceId", 9}, {"link", link}}, 7);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->link.has_value(), bytes <= k_caps_json_limit) << bytes;
    }
}

TEST(DeviceEntries, ChangedPeersIgnoreNameAndOnlineAndIncludeLeavers) {
    auto list = [](const char* text) { return *caps_device_list_from_json(json::parse(text), 1); };
    const auto before = list(R"([{"deviceId":1},{"deviceId":2,"name":"a","link":{"schema":1}},{"deviceId":3},
                                 {"deviceId":4,"caps":{"grants":1}}])");
    const auto after = list(R"([{"deviceId":1,"name":"me"},{"deviceId":2,"name":"b","online":true,"link":{"schema":1}},
                                {"deviceId":4,"caps":{"grants":0}},{"deviceId":5}])");
    EXPECT_EQ(caps_changed_peers(before, after), (std::vector<std::int64_t>{4, 5, 3}));
    EXPECT_EQ(caps_changed_peers({}, after), (std::vector<std::int64_t>{2, 4, 5}));
}

TEST(SelfBody, TakesTheKeyFromTheKeyStoreAndDropsTheAccessFlags) {
    const json item = json::parse(R"({"deviceId":1,"publicKey":"SERVICE-COPY","screens":{"a":1},
        "caps":{"platform":"linux","viewable":true,"unattended":false,"grants":0,"protoVer":0,"other":[1]}})");
    auto body = caps_self_body(item, "OWN-KEY", nlohmann::ordered_json{{"schema", 1}}, 1);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->dump(), R"({"publicKey":"OWN-KEY","caps":{"grants":1,"other":[1],"platform":"linux","protoVer":1},)"
                            R"("screens":[],"link":{"schema":1}})");
    EXPECT_FALSE(caps_self_body(item, "", {}, 1));
    EXPECT_FALSE(caps_self_body(json::parse(R"({"caps":{"grants":1}})"), "K", {}, 1));
    EXPECT_FALSE(caps_self_body(json::parse(R"({"publicKey":"K"})"), "K", {}, 1));
}

CapsRecord all_supported() {
    CapsRecord r;
    for (std::size_t i = 0; i < k_cap_key_names.size(); ++i) r.features[static_cast<CapKey>(i)] = CapSupported{};
    return r;
}

PeerCapsRecord peer_supported() {
    PeerCapsRecord r;
    r.schema = 1;
    for (std::size_t i = 0; i < k_cap_key_names.size(); ++i) r.features[static_cast<CapKey>(i)] = CapSupported{};
    return r;
}

std::string state_of(const PairInput& in, std::size_t index) {
    return pair_entry_to_json(caps_pair_states(in).at(index))["state"].dump();
}

TEST(PairStates, ThirtyTwoVerdictsRuleByRule) {
    PairInput in;
    in.self_name = "me";
    in.peer_name = "phone";
    in.peer_platform = "Android 14";
    in.self_record = all_supported();
    auto entries = caps_pair_states(in);
    ASSERT_EQ(entries.size(), 32u);
    for (const auto& e : entries)
        EXPECT_EQ(pair_entry_to_json(e)["state"].dump(),
                  R"({"state":"blocked","side":"remote","deviceName":"phone","cap":{"state":"unsupported",)"
                  R"("reason":{"code":"android_no_link","params":{}},"fix":null}})");
    EXPECT_EQ(pair_entry_to_json(entries[20])["feature"], "screen_send");
    EXPECT_EQ(pair_entry_to_json(entries[21])["dir"], "bto_a");
    in.peer_platform = "windows";
    EXPECT_EQ(state_of(in, 31), R"({"state":"peer_too_old","min":"0.3.7"})");

    // An older peer: every feature supported but no grants level.
    in.peer_record = peer_supported();
    for (std::size_t i = 0; i < 32; ++i)
        EXPECT_EQ(state_of(in, i), i < 6 ? R"({"state":"ready"})" : R"({"state":"peer_too_old","min":"0.3.9"})") << i;

    in.peer_has_grants = true;
    in.granted_to_peer.add(GrantFeature::Screen);
    EXPECT_EQ(state_of(in, 20), R"({"state":"ready"})");
    EXPECT_EQ(state_of(in, 21), R"({"state":"needs_consent","side":"remote"})");
    in.granted_by_peer.add(GrantFeature::Input);
    EXPECT_EQ(state_of(in, 6), R"({"state":"ready"})");
    EXPECT_EQ(state_of(in, 7), R"({"state":"needs_consent","side":"local"})");

    in.granted_by_peer.add(GrantFeature::Screen);
    in.path = "ws";
    EXPECT_EQ(state_of(in, 20), R"({"state":"transport_too_weak","path":"ws"})");
    EXPECT_EQ(state_of(in, 0), R"({"state":"ready"})");

    in.self_record.features.erase(CapKey::ScreenSend);
    EXPECT_EQ(pair_entry_to_json(caps_pair_states(in)[20])["state"]["cap"]["reason"]["code"], "probe_failed");
    EXPECT_EQ(pair_entry_to_json(caps_pair_states(in)[20])["state"]["side"], "local");

    // A peer that knows audio_duck_self only in a form this version cannot read.
    in.peer_record->features.erase(CapKey::AudioDuckSelf);
    in.peer_record->unknown["audio_duck_self"] = json{{"state", "later"}};
    EXPECT_EQ(pair_entry_to_json(caps_pair_states(in)[18])["state"]["cap"]["reason"]["code"], "peer_unknown_state");
    in.peer_record->unknown.clear();
    EXPECT_EQ(state_of(in, 18), R"({"state":"peer_too_old","min":"0.3.7"})");
}

}  // namespace
}  // namespace caps_devices_pairs_test
