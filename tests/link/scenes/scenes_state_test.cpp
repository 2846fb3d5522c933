// The scenes state's plain helpers and queries: switch plans, connected assignments, windows showing a
// device, window records, the run state and the sound and microphone choice for a starting view.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/link/media/scenes/state.hpp"

namespace scenes_state_test {

using namespace velorn::app::link::media::scenes;

ScenesConfig three_scenes() {
    ScenesConfig c = scenes_config_default();
    c.scenes.push_back(Scene{2, "", "Ctrl+Alt+Shift+2", true, {{"L2", 10, "A"}, {"L1", 11, "B"}, {"L3", 10, "C"}}});
    c.scenes.push_back(Scene{3, "", "Ctrl+Alt+Shift+3", false, {{"L1", 11, "B"}, {"L2", 12, "D"}}});
    return c;
}

TEST(ScenesState, PlansAndConnectedAssignments) {
    const auto c = three_scenes();
    const std::vector<std::string> monitors = {"L1", "L2"};
    const auto connected = scene_connected_assigns(c, 2, monitors);
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_EQ(connected[0].local_monitor_id, "L1") << "ordered by the local monitor list";
    EXPECT_EQ(scene_connected_assigns(c, 2, {}).size(), 3u) << "no known monitor: all of them, stored order";
    EXPECT_EQ(scene_connected_assigns(c, 2, {}).front().local_monitor_id, "L2");
    EXPECT_TRUE(scene_connected_assigns(c, 9, monitors).empty());

    const auto plan = scenes_plan_switch(c, 2, 3, monitors);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->changed);
    EXPECT_TRUE(plan->free_monitors.empty()) << "scene 3 uses both monitors";
    EXPECT_EQ(plan->release_devices, (std::vector<std::int64_t>{10}));
    EXPECT_EQ(plan->device_monitors, (DeviceMonitors{{11, {"B"}}, {12, {"D"}}}));

    const auto home = scenes_plan_switch(c, 2, 1, {});
    ASSERT_TRUE(home);
    EXPECT_EQ(home->free_monitors, (std::vector<std::string>{"L2", "L1", "L3"}));
    EXPECT_EQ(home->release_devices, (std::vector<std::int64_t>{10, 11}));

    const auto same = scenes_plan_switch(c, 3, 3, monitors);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->changed);
    EXPECT_TRUE(same->free_monitors.empty());
    EXPECT_TRUE(same->release_devices.empty());
    EXPECT_FALSE(scenes_plan_switch(c, 1, 7, monitors));
    EXPECT_EQ(scene_device_monitors(c, 2, {}), (DeviceMonitors{{10, {"A", "C"}}, {11, {"B"}}}));
}

TEST(ScenesState, WindowsRecordsAndRunState) {
    ScenesState s;
    s.windows["DISPLAY2"] = SceneWindow{std::nullopt, "scene-0", "live", Assign{"DISPLAY2", 42, "A"}, std::nullopt, nullptr};
    s.windows["DISPLAY10"] = SceneWindow{std::nullopt, "scene-1", "live", Assign{"DISPLAY10", 42, "B"}, std::nullopt, nullptr};
    s.windows["X"] = SceneWindow{std::nullopt, "scene-2", "connecting", std::nullopt, std::nullopt, nullptr};
    EXPECT_EQ(scenes_windows_showing(s, 42, std::nullopt), (std::vector<std::string>{"DISPLAY10", "DISPLAY2"}));
    EXPECT_EQ(scenes_windows_showing(s, 42, "A"), (std::vector<std::string>{"DISPLAY2"}));

    const auto peer = scenes_peer_info(s, "DISPLAY2");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->device_name, "#42");
    EXPECT_FALSE(peer->screen);
    EXPECT_EQ(scene_win_json(*peer).dump(),
              R"({"localMonitorId":"DISPLAY2","assign":{"localMonitorId":"DISPLAY2","deviceId":42,"remoteMonitorId":"A"},"deviceName":"#42","state":"live","screen":null})");
    EXPECT_EQ(scene_win_json(*scenes_peer_info(s, "X")).dump(),
              R"({"localMonitorId":"X","assign":null,"deviceName":"","state":"connecting","screen":null})");
    EXPECT_FALSE(scenes_peer_info(s, "nowhere"));

    std::vector<std::string> tracks(300);
    for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i] = "m" + std::to_string(i + 1);
    EXPECT_EQ(scene_track_position(tracks, "m3"), 3);
    EXPECT_EQ(scene_track_position(tracks, "m300"), 255);
    EXPECT_FALSE(scene_track_position(tracks, "other"));

    s.held[12] = SceneHold{};
    s.held[7] = SceneHold{};
    EXPECT_EQ(scene_state_json(scenes_run_state(s)).dump(), R"({"active":1,"held":[7,12],"suspended":[]})")
        << "nothing is suspended before the first load";
    s.loaded = true;
    s.config = three_scenes();
    s.active = 2;
    s.monitors = {"L1", "L2"};
    EXPECT_EQ(scene_state_json(scenes_run_state(s)).dump(), R"({"active":2,"held":[7,12],"suspended":[10,11]})");
}

TEST(ScenesState, MediaForAStartingView) {
    scenes_state_reset();
    EXPECT_EQ(scenes_media_decide(10).audio, true);
    EXPECT_EQ(scenes_media_decide(10).mic, false);
    EXPECT_TRUE(scenes_active_devices().empty()) << "before the first load";
    {
        auto guard = scenes_lock();
        guard->loaded = true;
        guard->config = three_scenes();
        guard->config.audio = false;
        guard->config.mic = true;
        guard->active = 2;
        guard->held[12] = SceneHold{};
    }
    struct Case {
        std::int64_t device;
        bool audio, mic;
        const char* what;
    };
    const Case cases[] = {
        {10, false, true, "shown by the active scene: its microphone, the configured sound"},
        {12, false, false, "held but not shown: neither"},
        {99, false, true, "no scene holds it: the configuration's choices"},
    };
    for (const auto& c : cases) {
        const auto m = scenes_media_decide(c.device);
        EXPECT_EQ(m.audio, c.audio) << c.what;
        EXPECT_EQ(m.mic, c.mic) << c.what;
    }
    EXPECT_TRUE(scenes_holds_device(12));
    EXPECT_EQ(scenes_active_devices(), (std::vector<std::int64_t>{10, 11}));
    scenes_state_reset();
}

}  // namespace scenes_state_test
