// A running view's controls: monitor requests, picture size, key frames, the map and the peer's list.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "app/src/link/media/screen/map/map_store.hpp"
#include "app/src/link/media/view/keyframe_floor.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace view_control_test {

using namespace velorn::app::link::media::view;
namespace map = velorn::app::link::media::screen::map;
using namespace std::chrono_literals;

struct Sent {
    std::vector<std::string> monitors;
    std::uint16_t w = 0, h = 0;
};

// A view in the table with a screen channel that records its requests and a sink that records events.
struct Rig {
    velorn::test::TestClock clock;
    std::mutex mutex;
    std::vector<Sent> sent;
    std::vector<nlohmann::ordered_json> events;
    std::shared_ptr<ViewSession> session;

    explicit Rig(std::int64_t device, std::optional<std::filesystem::path> folder = std::nullopt) {
        ViewSession::Options o;
        o.device = device;
        o.clock = &clock;
        o.data_dir = std::move(folder);
        o.events = [this](std::string_view name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex);
            if (name == k_event_view) events.push_back(payload);
        };
        session = std::make_shared<ViewSession>(std::move(o));
        session->state.screen_channel = [this](const std::vector<std::string>& m, std::uint16_t w, std::uint16_t h) {
            std::lock_guard lock(mutex);
            sent.push_back({m, w, h});
            return true;
        };
        view_table_insert(session);
    }
    ~Rig() { view_table_remove(*session); }

    std::vector<std::string> kinds() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e["kind"].get<std::string>());
        return out;
    }
};

TEST(ViewControl, RequestsPruneAndRepeatOnlyWhenForced) {
    Rig rig(101);
    auto& s = *rig.session;
    int pli_a = 0, pli_b = 0;
    s.state.tracks["A"] = {[&] { ++pli_a; }, std::nullopt};
    s.state.tracks["B"] = {[&] { ++pli_b; }, std::nullopt};
    view_request_monitors(s, {"A", "B"}, false);
    view_request_monitors(s, {"A", "B"}, false);
    EXPECT_EQ(rig.sent.size(), 1u) << "the same list again sends nothing";
    s.state.frames_seen.insert("A");
    s.state.warned.insert("B");
    view_request_monitors(s, {"A"}, false);
    EXPECT_EQ(rig.sent.size(), 2u);
    EXPECT_FALSE(s.state.tracks.contains("B"));
    EXPECT_FALSE(s.state.warned.contains("B"));
    EXPECT_TRUE(s.state.frames_seen.contains("A")) << "kept: A was requested before";
    view_request_monitors(s, {"A"}, true);
    EXPECT_EQ(rig.sent.size(), 3u);
    EXPECT_FALSE(s.state.frames_seen.contains("A")) << "a forced request waits for a new picture";
    EXPECT_EQ(rig.kinds(), (std::vector<std::string>{"tracks", "tracks", "tracks"}));
}

TEST(ViewControl, KeyFramesPerTrackEntry) {
    Rig rig(102);
    auto& s = *rig.session;
    int a = 0, b = 0;
    s.state.tracks["A"] = {[&] { ++a; }, std::nullopt};
    s.state.tracks["B"] = {[&] { ++b; }, std::nullopt};
    view_request_keyframe(s, std::nullopt, false);
    EXPECT_EQ(a + b, 2);
    rig.clock.advance(100ms);
    view_request_keyframe(s, "A", false);
    EXPECT_EQ(a, 1) << "100 ms after the last request";
    view_request_keyframe(s, "A", true);
    EXPECT_EQ(a, 2);
    rig.clock.advance(300ms);
    view_request_keyframe_for(102, std::nullopt, false);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 2);
    view_request_keyframe_for(99'999, std::nullopt, true);  // no such view: nothing
}

TEST(ViewControl, RequesterFloorHoldsForEveryCaller) {
    velorn::test::TestClock clock;
    int sent = 0;
    auto request = keyframe_with_floor([&] { ++sent; }, clock);
    for (int i = 0; i < 10; ++i) request();
    EXPECT_EQ(sent, 1);
    clock.advance(299ms);
    request();
    EXPECT_EQ(sent, 1);
    clock.advance(1ms);
    request();
    EXPECT_EQ(sent, 2);
}

TEST(ViewControl, RequesterFloorKeepsAnEarlyRequestForItsEnd) {
    velorn::test::TestClock clock;
    int sent = 0;
    KeyFrameFloor floor([&] { ++sent; }, clock);
    EXPECT_TRUE(floor.request());
    EXPECT_FALSE(floor.due()) << "nothing kept";
    clock.advance(100ms);
    EXPECT_FALSE(floor.request());
    EXPECT_FALSE(floor.request());  // one kept request for any number
    clock.advance(199ms);
    EXPECT_FALSE(floor.due());
    EXPECT_EQ(sent, 1);
    clock.advance(1ms);
    EXPECT_TRUE(floor.due());
    EXPECT_EQ(sent, 2);
    EXPECT_FALSE(floor.due()) << "sent once";
    clock.advance(300ms);
    EXPECT_TRUE(floor.request()) << "after the floor a request goes at once";
    EXPECT_FALSE(floor.due());
    EXPECT_EQ(sent, 3);
}

TEST(ViewControl, SizeChanges) {
    Rig rig(103);
    struct Step {
        std::uint32_t w, h;
        std::uint16_t stored_w, stored_h;
    };
    const Step steps[] = {
        {1920, 1080, 1920, 1080},   // from 0 x 0
        {2000, 1100, 1920, 1080},   // within a tenth: ignored
        {2200, 1080, 2200, 1080},
        {70'000, 1080, 65'535, 1080},
        {0, 0, 0, 0},
        {640, 480, 640, 480},
    };
    for (const auto& st : steps) {
        view_set_size(103, st.w, st.h);
        std::lock_guard lock(rig.session->mutex);
        EXPECT_EQ(rig.session->state.view_width, st.stored_w) << st.w << "x" << st.h;
        EXPECT_EQ(rig.session->state.view_height, st.stored_h) << st.w << "x" << st.h;
    }
    EXPECT_TRUE(rig.sent.empty()) << "no request was made yet, so none is repeated";

    view_request_monitors(*rig.session, {"A"}, false);
    view_set_size(103, 1280, 720);
    ASSERT_EQ(rig.sent.size(), 2u) << "a stored size repeats the request";
    EXPECT_EQ(rig.sent[1].w, 1280);
    EXPECT_EQ(rig.sent[1].monitors, std::vector<std::string>{"A"});
    view_set_size(103, 1281, 721);
    EXPECT_EQ(rig.sent.size(), 2u);
}

TEST(ViewControl, SizeWithoutViewWaits) {
    view_set_size(104, 800, 600);
    view_set_size(104, 1024, 768);
    EXPECT_EQ(view_pending_size_take(104), (std::pair<std::uint16_t, std::uint16_t>{1024, 768}));
    EXPECT_EQ(view_pending_size_take(104), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
}

TEST(ViewControl, NoticeThrottle) {
    velorn::test::TestClock clock;
    // The table is process-wide: keys of their own for each run of the case.
    static int run = 0;
    const auto k1 = "throttle-a-" + std::to_string(++run), k2 = "throttle-b-" + std::to_string(run);
    EXPECT_TRUE(view_notice_throttle(k1, clock));
    EXPECT_FALSE(view_notice_throttle(k1, clock));
    clock.advance(4s);
    EXPECT_FALSE(view_notice_throttle(k1, clock));
    EXPECT_TRUE(view_notice_throttle(k2, clock));
    clock.advance(1s);
    EXPECT_TRUE(view_notice_throttle(k1, clock));
}

TEST(ViewControl, MapAppliesOnlyWithoutExplicitMonitors) {
    Rig rig(105);
    map::ScreenMap m;
    m.entries.push_back({"A", std::nullopt, map::EntryMode::Show, "a", 10, 10, true, false});
    view_apply_screen_map(105, m);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].monitors, std::vector<std::string>{"A"});
    const auto kinds = rig.kinds();
    EXPECT_EQ(kinds.front(), "monitors");
    EXPECT_EQ(rig.events.front()["remote"][0]["id"], "A");

    view_set_monitors(105, {});
    EXPECT_EQ(rig.sent.size(), 1u) << "an empty list changes nothing";
    view_set_monitors(105, {"Z"});
    EXPECT_EQ(view_monitors(105), std::vector<std::string>{"Z"});
    const auto events_before = rig.kinds().size();
    view_apply_screen_map(105, m);
    EXPECT_EQ(rig.kinds().size(), events_before);
    EXPECT_EQ(view_monitors(105), std::vector<std::string>{"Z"});
}

// An explicit list asks the tracks for key frames only when it changes what is requested: a scene
// switch that keeps the device's monitors costs the peer no key frame (a window that starts showing a
// stream asks for its own).
TEST(ViewControl, AnExplicitListAsksForKeyFramesOnlyWhenItChanges) {
    Rig rig(109);
    auto& s = *rig.session;
    int a = 0;
    s.state.tracks["A"] = {[&] { ++a; }, std::nullopt};
    view_set_monitors(109, {"A"});
    EXPECT_EQ(a, 1) << "a first list";
    rig.clock.advance(1s);
    view_set_monitors(109, {"A"});
    EXPECT_EQ(a, 1) << "the same list again";
    EXPECT_EQ(rig.sent.size(), 1u);
    view_set_monitors(109, {"A", "B"});
    EXPECT_EQ(a, 2) << "another list";
    EXPECT_EQ(rig.sent.size(), 2u);
}

TEST(ViewControl, PeerMonitorListsMergeIntoTheStoredMap) {
    velorn::test::TempDir dir;
    Rig rig(106, dir.path());
    std::vector<map::PeerMonitor> list;
    for (int i = 0; i < 20; ++i) list.push_back({"M" + std::to_string(i), std::string(5000, 'n'), 100, 100, i == 1});
    view_on_peer_monitors(*rig.session, list);
    const auto stored = map::screen_map_load(dir.path(), 106);
    EXPECT_EQ(stored.entries.size(), 16u);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].monitors, std::vector<std::string>{"M1"}) << "the primary monitor of a first report";
    EXPECT_EQ(rig.session->state.peer_monitors.size(), 16u);

    // With an explicit list the map is still merged and announced, and the list is what is requested.
    view_set_monitors(106, {"M3"});
    rig.clock.advance(k_peer_monitors_spacing);
    view_on_peer_monitors(*rig.session, {{"M3", "three", 10, 10, false}});
    EXPECT_EQ(rig.sent.back().monitors, std::vector<std::string>{"M3"});
    EXPECT_TRUE(map::screen_map_load(dir.path(), 106).entries[0].missing);

    // A view without a data folder shows an empty map merged with the list and stores nothing.
    Rig bare(107);
    view_on_peer_monitors(*bare.session, {{"X", "x", 1, 1, true}});
    EXPECT_EQ(bare.events.front()["map"]["entries"].size(), 1u);
}

// A peer flipping between two lists: each flip would store the map (a rename with a flush) and send a
// request. Inside the spacing nothing is stored or sent; the newest list is taken at the next tick after
// it, and a list equal to the one taken does nothing at all.
TEST(ViewControl, APeerChurningItsMonitorListIsAnsweredAtMostOnceASpacing) {
    velorn::test::TempDir dir;
    Rig rig(110, dir.path());
    const std::vector<map::PeerMonitor> one = {{"A", "a", 100, 100, true}};
    const std::vector<map::PeerMonitor> two = {{"B", "b", 100, 100, true}};  // A gone: nothing shown
    const auto file = dir.path() / std::string(map::k_screen_map_file);
    // The store renames a new file over the old one: another inode is another write.
    auto file_id = [&]() -> ino_t {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    view_on_peer_monitors(*rig.session, one);
    ASSERT_EQ(rig.sent.size(), 1u);
    const auto first_file = file_id();
    ASSERT_NE(first_file, 0u);

    for (int i = 0; i < 50; ++i) view_on_peer_monitors(*rig.session, i % 2 ? two : one);
    view_peer_monitors_tick(*rig.session);
    EXPECT_EQ(file_id(), first_file) << "the map was stored again inside the spacing";
    EXPECT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(std::ranges::count(rig.kinds(), "monitors"), 1);

    // The last of the burst (two monitors) is taken once the spacing has passed.
    rig.clock.advance(k_peer_monitors_spacing);
    view_peer_monitors_tick(*rig.session);
    EXPECT_NE(file_id(), first_file);
    EXPECT_EQ(map::screen_map_load(dir.path(), 110).entries.size(), 2u);
    EXPECT_EQ(rig.session->state.peer_monitors, two);
    EXPECT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(std::ranges::count(rig.kinds(), "monitors"), 2);
    view_peer_monitors_tick(*rig.session);
    EXPECT_EQ(std::ranges::count(rig.kinds(), "monitors"), 2) << "taken once";

    // The same list again, later: nothing stored, announced or sent.
    rig.clock.advance(10 * k_peer_monitors_spacing);
    const auto second_file = file_id();
    const auto sent = rig.sent.size();
    view_on_peer_monitors(*rig.session, two);
    EXPECT_EQ(file_id(), second_file);
    EXPECT_EQ(rig.sent.size(), sent);
    EXPECT_EQ(std::ranges::count(rig.kinds(), "monitors"), 2);
    // A list held, then the taken one again: the newest wins, so the held one is dropped.
    view_on_peer_monitors(*rig.session, one);
    EXPECT_EQ(rig.session->state.peer_monitors, one) << "past the spacing a change is taken at once";
    view_on_peer_monitors(*rig.session, two);
    view_on_peer_monitors(*rig.session, one);
    rig.clock.advance(k_peer_monitors_spacing);
    view_peer_monitors_tick(*rig.session);
    EXPECT_EQ(rig.session->state.peer_monitors, one);
}

TEST(ViewControl, TableKeepsOneViewPerDevice) {
    Rig first(108);
    auto second = std::make_shared<ViewSession>(ViewSession::Options{108, {}, &first.clock, std::nullopt});
    auto replaced = view_table_insert(second);
    EXPECT_EQ(replaced, first.session);
    view_table_remove(*first.session);  // not the registered one: stays
    EXPECT_EQ(view_registry_get(108), second);
    view_table_remove(*second);
    EXPECT_FALSE(view_is_active(108));
}

}  // namespace view_control_test
