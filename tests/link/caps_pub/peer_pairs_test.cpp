#include "tests/link/caps_pub/caps_service_fixture.hpp"

#include "app/src/link/pair/pair_states.hpp"
#include "core/src/link/caps_registry/device_list.hpp"

namespace caps_pub_test {
namespace {

namespace pair = velorn::app::link::pair;

CapsRecord every_feature_supported() {
    CapsRecord r;
    r.app_version = "0.3.9";
    for (std::size_t i = 0; i < k_cap_key_names.size(); ++i) r.features[static_cast<CapKey>(i)] = CapSupported{};
    return r;
}

// The 32 verdicts for a peer as the device list from the service gives it, beside an all-capable self.
std::vector<json> pairs_for(const std::vector<DeviceEntry>& list, std::int64_t id) {
    auto peer = std::find_if(list.begin(), list.end(), [id](const DeviceEntry& e) { return e.device_id == id; });
    EXPECT_NE(peer, list.end()) << id;
    if (peer == list.end()) return {};
    pair::PairInput in;
    in.self_name = "me";
    in.peer_name = peer->name;
    in.peer_platform = peer->platform;
    in.peer_record = peer->link;
    in.peer_has_grants = peer->grants;
    in.self_record = every_feature_supported();
    std::vector<json> out;
    for (const auto& e : pair::caps_pair_states(in)) out.push_back(json::parse(pair::pair_entry_to_json(e).dump()));
    return out;
}

TEST_F(CapsServiceTest, PeerRecordsFromTheServiceGiveThirtyTwoPairs) {
    // An older version: no grants level, no audio_duck_self, a state it wrote that this version cannot
    // read, and a feature this version does not know.
    json older = json::parse(caps_record_to_json(every_feature_supported()).dump());
    older["appVersion"] = "0.3.6";
    older["platform"] = "windows";
    older["features"].erase("audio_duck_self");
    older["features"]["clip_text"] = json{{"state", "later"}};
    older["features"]["hologram_send"] = json{{"state", "supported"}};
    json old_peer = peer_item(21, older);
    old_peer["caps"].erase("grants");
    old_peer["name"] = "old laptop";
    json android = {{"deviceId", 22}, {"name", "phone"}, {"platform", "Android 14"}, {"caps", {{"grants", 1}}}};
    set_devices(json::array({self_item(), old_peer, android}));
    auto list = run(link_devices_fetch(true));
    ASSERT_TRUE(list) << list.error();

    const auto old_pairs = pairs_for(*list, 21);
    ASSERT_EQ(old_pairs.size(), 32u);
    for (std::size_t i = 0; i < old_pairs.size(); ++i) {
        const json& state = old_pairs[i]["state"];
        if (i < 6) {
            EXPECT_EQ(state, (json{{"state", "ready"}})) << i;  // transports need no grants
        } else if (old_pairs[i]["feature"] == "clip_text") {
            EXPECT_EQ(state["state"], "blocked") << i;
            EXPECT_EQ(state["side"], "remote") << i;
            EXPECT_EQ(state["deviceName"], "old laptop") << i;
            EXPECT_EQ(state["cap"]["reason"]["code"], "peer_unknown_state") << i;
        } else if (old_pairs[i]["feature"] == "audio_duck_self" && old_pairs[i]["dir"] == "ato_b") {
            EXPECT_EQ(state, (json{{"state", "peer_too_old"}, {"min", "0.3.7"}})) << i;  // the peer lacks the feature
        } else {
            EXPECT_EQ(state, (json{{"state", "peer_too_old"}, {"min", "0.3.9"}})) << i;  // no grants level
        }
    }

    const auto android_pairs = pairs_for(*list, 22);
    ASSERT_EQ(android_pairs.size(), 32u);
    for (const auto& p : android_pairs)
        EXPECT_EQ(p["state"], json::parse(R"({"state":"blocked","side":"remote","deviceName":"phone",)"
                                          R"("cap":{"state":"unsupported","reason":{"code":"android_no_link","params":{}},)"
                                          R"("fix":null}})"))
            << p["feature"] << " " << p["dir"];
}

TEST_F(CapsServiceTest, AFirstAnswerThatIsNotAListIsAnErrorNotAnEmptyList) {
    for (const json& body : {json::object(), json{{"devices", json::array()}}, json("[]")}) {
        service().set_faults(json{{"path", "/api/kvm/devices"}, {"method", "GET"}, {"body", body}, {"times", 1}});
        auto none = run(link_devices_fetch(true));
        ASSERT_FALSE(none) << body;
        EXPECT_FALSE(none.error().empty());
        EXPECT_FALSE(state->devices()) << body;
    }
    EXPECT_TRUE(caps_events(env->take()).empty());

    // The list that follows is the first one: nothing to compare, so no announcements.
    set_devices(json::array({self_item(), peer_item(9)}));
    auto list = run(link_devices_fetch(true));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_TRUE(caps_events(env->take()).empty());

    // Every peer leaving is a real list: each leaver is announced.
    set_devices(json::array({self_item()}));
    list = run(link_devices_fetch(true));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(caps_events(env->take()), (std::vector<json>{{{"deviceId", 9}}}));
}

}  // namespace
}  // namespace caps_pub_test
