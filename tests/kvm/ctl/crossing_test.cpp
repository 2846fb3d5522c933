#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/src/kvm/ctl/crossing.hpp"
#include "core/src/kvm/ctl/router.hpp"
#include "core/src/kvm/inject/edge_geometry.hpp"
#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace crossing_test {

using namespace std::chrono_literals;
using testing::CtlFixture;
namespace in = kvm::input;

// This computer (1, 1000x1000), device 2 (1920x1080) to its right and device 3 (1280x1024) to the
// right of 2, each box 100 units wide; this computer drives device 2 over session "a".
struct Three {
    CtlFixture f;
    std::vector<nlohmann::json> devices{kvm::ctl::testing::device_record(2, 1920, 1080), kvm::ctl::testing::device_record(3, 1280, 1024)};

    Three() {
        f.shared->route.state.desktop_bounds = {0, 0, 1000, 1000};
        place();
        f.open("a", 2, false);
    }
    void place() {
        f.ctl->handle(ev::DevicesFetched{devices});
        nlohmann::ordered_json placed = nlohmann::ordered_json::object();
        for (int i = 1; i <= 3; ++i)
            placed[std::to_string(i)] = {{"x", 100 * (i - 1)}, {"y", 0}, {"w", 100}, {"h", 100}};
        f.ctl->handle(ev::LayoutChanged{{{"version", 1}, {"layout", {{"devices", placed}}}}});
    }
    // Enters device 2 from this computer's right border, as a push past it does.
    void drive() {
        f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
        ASSERT_TRUE(f.ctl->target());
        f.planes.clear();
        f.emitted.clear();
        f.focus.clear();
    }
    void open_c(bool key = true) {
        f.open("c", 3, false, key);
        f.planes.erase("c");
    }
    // The capture thread's router over this controller's shared state, posting into `posted`.
    std::vector<KvmEvent> posted;
    CaptureRouter router() {
        return CaptureRouter{f.shared,
                             [this](KvmEvent e) {
                                 posted.push_back(std::move(e));
                                 return true;
                             },
                             f.clock};
    }
    std::optional<std::int64_t> route_target() {
        std::lock_guard lock(f.shared->route.mutex);
        return f.shared->route.state.target;
    }
    std::vector<std::string> codes(const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& e : f.events_named(event)) out.push_back(e.payload.value("code", ""));
        return out;
    }
};

const in::Exits k_exits_2{{{0, 0, 0, 1920, 1080, 0, 1080}, {1, 0, 0, 1920, 1080, 0, 1080}}};
const in::Exits k_exits_2_home_only{{{0, 0, 0, 1920, 1080, 0, 1080}}};
const in::Exits k_exits_3{{{0, 0, 0, 1280, 1024, 0, 1024}}};
// The pointer leaving device 2 over its right side, in the middle.
const in::Leave k_right_exit{1, 32768, in::Point{1919, 540}};

enum class Outcome { cross, bounce, home };

TEST(KvmCrossing, AnExitTowardTheThirdDeviceCrossesBouncesOrReturnsHome) {
    struct Case {
        const char* name;
        std::function<void(Three&)> setup;
        Outcome outcome;
        std::function<void(Three&)> while_driving;
        std::vector<std::string> notices;
        std::vector<std::string> errors;
        std::vector<std::int64_t> connects;
    };
    const std::vector<Case> cases = {
        {"a ready session", [](Three& t) { t.open_c(); }, Outcome::cross, nullptr, {}, {}, {}},
        {"a session still connecting",
         [](Three& t) {
             t.open_c();
             t.f.ctl->handle(ev::SessionLost{"c"});
         },
         Outcome::bounce, nullptr, {"hop_wait"}, {}, {}},
        {"no session: one is asked for", [](Three&) {}, Outcome::bounce, nullptr, {"hop_wait"}, {}, {3}},
        {"offline", [](Three& t) { t.devices[1]["online"] = false; }, Outcome::home, nullptr, {}, {}, {}},
        {"not controllable", [](Three& t) { t.devices[1]["caps"]["controllable"] = false; }, Outcome::home,
         nullptr, {}, {}, {}},
        {"a key that does not decode", [](Three& t) { t.devices[1]["publicKey"] = "AAAA"; }, Outcome::home,
         nullptr, {}, {}, {}},
        {"no key at all", [](Three& t) { t.devices[1].erase("publicKey"); }, Outcome::home, nullptr, {}, {}, {}},
        {"shown by a scene window here",
         [](Three& t) {
             t.open_c();
             t.f.scene_shown = {3};
         },
         Outcome::home, nullptr, {}, {}, {}},
        {"a session whose key did not decode", [](Three& t) { t.open_c(false); }, Outcome::bounce, nullptr,
         {}, {"not_controllable"}, {}},
        {"another peer drives this computer",
         [](Three& t) {
             t.open_c();
             t.f.open("x", 4, true);
         },
         Outcome::bounce, nullptr, {}, {"busy"}, {}},
        {"device 3 drives this computer", [](Three& t) { t.f.open("x", 3, true); }, Outcome::bounce, nullptr,
         {}, {}, {}},
        {"device 3's input desktop is secure",
         [](Three& t) {
             t.open_c();
             t.f.msgs("c", {in::InputState{1, 0}});
         },
         Outcome::bounce, nullptr, {"remote_secure"}, {}, {}},
        {"stopped by the user 2 s ago",
         [](Three& t) {
             t.open_c();
             t.f.ctl->mark_user_stopped(3, false);
             t.f.clock.advance(2s);
         },
         Outcome::bounce, nullptr, {}, {}, {}},
        {"no capture", [](Three& t) { t.open_c(); }, Outcome::bounce,
         [](Three& t) { t.f.shared->capture.reset(); }, {}, {"capture_failed"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Three t;
        c.setup(t);
        t.place();
        t.drive();
        if (c.while_driving) c.while_driving(t);
        t.f.msgs("a", {k_right_exit});
        EXPECT_EQ(t.codes("kvm:notice"), c.notices);
        EXPECT_EQ(t.codes("kvm:error"), c.errors);
        EXPECT_EQ(t.f.connects, c.connects);
        switch (c.outcome) {
            case Outcome::cross:
                ASSERT_TRUE(t.f.ctl->target());
                EXPECT_EQ(t.f.ctl->target()->session_id, "c");
                EXPECT_EQ(t.f.sent("a"), (std::vector<in::InputMsg>{in::ReleaseAll{2}}));
                EXPECT_EQ(t.f.sent("c"),
                          (std::vector<in::InputMsg>{in::Enter{0, 32830, 0, 0, in::Point{2, 512}}, k_exits_3}));
                EXPECT_EQ(t.route_target(), 3);
                EXPECT_EQ(t.f.focus, (std::vector<std::pair<std::int64_t, std::uint8_t>>{{3, 1}}));
                break;
            case Outcome::bounce:
                ASSERT_TRUE(t.f.ctl->target());
                EXPECT_EQ(t.f.ctl->target()->session_id, "a");
                EXPECT_EQ(t.f.sent("a"),
                          (std::vector<in::InputMsg>{in::Enter{1, 32768, 0, 0, in::Point{1919, 540}}, k_exits_2}));
                EXPECT_TRUE(t.f.sent("c").empty());
                EXPECT_EQ(t.route_target(), 2);
                break;
            case Outcome::home:
                EXPECT_FALSE(t.f.ctl->target());
                EXPECT_EQ(t.f.sent("a"), (std::vector<in::InputMsg>{in::ReleaseAll{0}}));
                EXPECT_FALSE(t.route_target());
                break;
        }
    }
}

TEST(KvmCrossing, AnExitTowardThisComputerComesBackWhereTheBordersMeet) {
    struct Case {
        const char* name;
        in::Leave leave;
        std::optional<in::Point> restore;
    };
    const auto far = std::numeric_limits<std::int32_t>::max(), near = std::numeric_limits<std::int32_t>::min();
    const std::vector<Case> cases = {
        // Device 2's left neighbour is this computer: its entry point, 2 pixels inside the right border.
        {"on the left side", {0, 32768, in::Point{0, 540}}, in::Point{997, 500}},
        // 3 pixels off the side: no crossing test, the position along the side decides.
        {"3 pixels off the side", {0, 0, in::Point{3, 540}}, in::Point{997, 0}},
        // Toward device 3 but 3 pixels off: home, and device 3 is never asked for.
        {"3 pixels off the side toward device 3", {1, 0, in::Point{1916, 540}}, std::nullopt},
        {"without a point, first pixel", {0, 0, std::nullopt}, in::Point{997, 0}},
        {"without a point, last pixel", {0, 65535, std::nullopt}, in::Point{997, 999}},
        {"a point far outside every screen", {0, 0, in::Point{near, far}}, in::Point{997, 0}},
        // No edge of this computer enters device 2 over its right side.
        {"a side no edge of this computer meets", {1, 0, std::nullopt}, std::nullopt},
        {"a side out of range", {7, 100, in::Point{0, 540}}, std::nullopt},
        {"no side", {in::k_side_none, 65535, in::Point{far, far}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Three t;
        t.f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt);  // no return point
        ASSERT_TRUE(t.f.ctl->target());
        t.f.planes.clear();
        t.f.msgs("a", {c.leave});
        EXPECT_FALSE(t.f.ctl->target());
        EXPECT_EQ(t.f.sent("a"), (std::vector<in::InputMsg>{in::ReleaseAll{0}}));
        ASSERT_FALSE(t.f.capture->restores.empty());
        EXPECT_EQ(t.f.capture->restores.back(), c.restore);
        EXPECT_TRUE(t.f.connects.empty());
    }
}

TEST(KvmCrossing, LeavesFromASessionThatIsNotTheDrivenOneDoNothing) {
    Three t;
    t.open_c();
    t.f.open("x", 4, true);
    t.drive();
    t.f.msgs("c", {in::Leave{0, 0, in::Point{0, 512}}});
    t.f.msgs("x", {k_right_exit, in::Leave{0, 0, std::nullopt}});
    t.f.msgs("gone", {k_right_exit});
    ASSERT_TRUE(t.f.ctl->target());
    EXPECT_EQ(t.f.ctl->target()->session_id, "a");
    EXPECT_TRUE(t.f.planes.empty());
    EXPECT_TRUE(t.f.emitted.empty());
}

// A, then B, then C, back to B over a direct switch, and home to A where B's border meets A's.
TEST(KvmCrossing, ADirectSwitchGoesOnAndBackKeepingTheWayHome) {
    Three t;
    t.open_c();
    t.drive();
    t.f.msgs("a", {k_right_exit});
    ASSERT_EQ(t.f.ctl->target()->session_id, "c");
    EXPECT_EQ(t.f.ctl->target()->return_point, (in::Point{999, 500}));
    t.f.planes.clear();

    t.f.msgs("c", {in::Leave{0, 32768, in::Point{0, 512}}});
    ASSERT_EQ(t.f.ctl->target()->session_id, "a");
    EXPECT_EQ(t.f.ctl->target()->device, 2);
    EXPECT_EQ(t.f.ctl->target()->return_point, (in::Point{999, 500}));
    EXPECT_EQ(t.f.sent("c"), (std::vector<in::InputMsg>{in::ReleaseAll{2}}));
    EXPECT_EQ(t.f.sent("a"), (std::vector<in::InputMsg>{in::Enter{1, 32830, 0, 0, in::Point{1917, 541}}, k_exits_2}));
    // Forwarding moves with it: the old session is switched off, the new one on.
    const auto active = [&](const std::string& id) {
        std::vector<bool> out;
        for (const auto& c : t.f.planes[id])
            if (const auto* a = std::get_if<PlaneSetActive>(&c)) out.push_back(a->on);
        return out;
    };
    EXPECT_EQ(active("c"), std::vector<bool>{false});
    EXPECT_EQ(active("a"), std::vector<bool>{true});
    EXPECT_EQ(t.f.focus, (std::vector<std::pair<std::int64_t, std::uint8_t>>{{3, 1}, {2, 1}}));

    t.f.msgs("a", {in::Leave{0, 32768, in::Point{0, 540}}});
    EXPECT_FALSE(t.f.ctl->target());
    EXPECT_EQ(t.f.capture->restores.back(), (in::Point{997, 500}));
    EXPECT_EQ(t.f.capture->calls.back(), "unpark");
    EXPECT_TRUE(t.codes("kvm:error").empty());
}

TEST(KvmCrossing, TheHopWaitNoticeAndTheRequestRepeatOnlyAfterTheirGaps) {
    Three t;
    t.drive();
    const auto push = [&] { t.f.msgs("a", {k_right_exit}); };
    push();
    t.f.clock.advance(4999ms);
    push();
    EXPECT_EQ(t.codes("kvm:notice"), std::vector<std::string>{"hop_wait"});
    t.f.clock.advance(1ms);
    push();
    EXPECT_EQ(t.codes("kvm:notice"), (std::vector<std::string>{"hop_wait", "hop_wait"}));
    const auto notice = t.f.events_named("kvm:notice").back().payload;
    EXPECT_EQ(notice, (nlohmann::json{{"code", "hop_wait"}, {"deviceId", 3}, {"name", "dev3"}, {"from", "peer2"}}));
    t.f.clock.advance(39999ms);  // 44.999 s after the request
    push();
    EXPECT_EQ(t.f.connects, std::vector<std::int64_t>{3});
    t.f.clock.advance(1ms);
    push();
    EXPECT_EQ(t.f.connects, (std::vector<std::int64_t>{3, 3}));
    EXPECT_TRUE(t.codes("kvm:error").empty());
    EXPECT_EQ(t.f.ctl->target()->session_id, "a");
}

TEST(KvmCrossing, AUserStoppedDeviceIsCrossedIntoOnlyOnTheSecondPush) {
    Three t;
    t.open_c();
    t.f.ctl->mark_user_stopped(3, false);
    t.drive();
    t.f.clock.advance(2s);
    t.f.msgs("a", {k_right_exit});
    EXPECT_EQ(t.f.ctl->target()->session_id, "a");
    EXPECT_TRUE(t.f.emitted.empty());
    t.f.clock.advance(3s);
    t.f.msgs("a", {k_right_exit});
    EXPECT_EQ(t.f.ctl->target()->session_id, "a");
    EXPECT_EQ(t.f.events_named("kvm:notice").back().payload,
              (nlohmann::json{{"code", "stopped_push_again"}, {"deviceId", 3}, {"name", "peer3"}}));
    t.f.clock.advance(500ms);
    t.f.msgs("a", {k_right_exit});
    EXPECT_EQ(t.f.ctl->target()->session_id, "c");
}

TEST(KvmCrossing, TheDrivenDeviceHearsItsExitsOnEntryAndWhenTheyChange) {
    Three t;
    t.f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
    EXPECT_EQ(t.f.sent("a"), (std::vector<in::InputMsg>{in::Enter{0, 32831, 0, 0, in::Point{2, 541}}, k_exits_2}));
    t.f.planes.clear();
    t.place();  // nothing changed: nothing sent
    EXPECT_TRUE(t.f.sent("a").empty());
    t.devices[1]["online"] = false;
    t.place();
    EXPECT_EQ(t.f.sent("a"), (std::vector<in::InputMsg>{k_exits_2_home_only}));
    // Back home and in again: sent again although unchanged.
    t.f.ctl->leave_target(0, std::nullopt);
    t.f.planes.clear();
    t.f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
    EXPECT_EQ(t.f.sent("a").back(), in::InputMsg(k_exits_2_home_only));
}

// Leaves repeated in one batch, stale ones from the peer just left and a flood bouncing between two
// peers: each crossing moves the target once, one session forwards at a time, nothing else is asked.
TEST(KvmCrossing, RepeatedStaleAndFloodedLeavesMoveTheTargetOnceEach) {
    Three t;
    t.open_c();
    t.drive();
    t.f.msgs("a", {k_right_exit, k_right_exit, in::Leave{0, 32768, in::Point{0, 540}}});
    ASSERT_TRUE(t.f.ctl->target());
    EXPECT_EQ(t.f.ctl->target()->session_id, "c");
    EXPECT_EQ(t.f.sent("a"), (std::vector<in::InputMsg>{in::ReleaseAll{2}}));
    EXPECT_EQ(t.f.sent("c"), (std::vector<in::InputMsg>{in::Enter{0, 32830, 0, 0, in::Point{2, 512}}, k_exits_3}));

    const in::Leave back{0, 32768, in::Point{0, 512}};
    for (int i = 0; i < 500; ++i) {
        const bool on_c = t.f.ctl->target()->session_id == "c";
        t.f.msgs(on_c ? "c" : "a", {on_c ? back : k_right_exit});
        t.f.msgs(on_c ? "c" : "a", {on_c ? back : k_right_exit});  // stale: that peer is left already
        ASSERT_TRUE(t.f.ctl->target());
        ASSERT_EQ(t.f.ctl->target()->session_id, on_c ? "a" : "c") << i;
        ASSERT_EQ(t.route_target(), on_c ? 2 : 3) << i;
    }
    EXPECT_EQ(t.f.ctl->target()->return_point, (in::Point{999, 500}));
    for (const std::string id : {"a", "c"}) {
        std::vector<bool> active;
        for (const auto& cmd : t.f.planes[id])
            if (const auto* a = std::get_if<PlaneSetActive>(&cmd)) active.push_back(a->on);
        ASSERT_FALSE(active.empty()) << id;
        for (std::size_t i = 0; i < active.size(); ++i)
            EXPECT_EQ(active[i], (id == "c") == (i % 2 == 0)) << id << " " << i;
    }
    EXPECT_TRUE(t.f.connects.empty());
    EXPECT_TRUE(t.codes("kvm:error").empty());
    EXPECT_TRUE(t.codes("kvm:notice").empty());
}

// The chord on the capture thread while a Leave toward device 3 already waits in the loop: whichever
// road the Leave takes (a direct switch, a bounce, home), nothing goes on to a peer before the
// controller's own stop, the chord's keys stay swallowed until up and every session ends.
TEST(KvmCrossing, TheChordBeforeAQueuedLeaveKeepsEveryPeerStopped) {
    constexpr std::uint16_t ctrl = 224, shift = 225, alt = 226, key_a = 4;
    struct Case {
        const char* name;
        bool third_ready;
        in::Leave leave;
    };
    for (const Case& c : std::vector<Case>{{"toward a ready third device", true, k_right_exit},
                                           {"toward a device still to connect", false, k_right_exit},
                                           {"home", true, in::Leave{0, 32768, in::Point{0, 540}}}}) {
        SCOPED_TRACE(c.name);
        Three t;
        if (c.third_ready) t.open_c();
        t.f.open("x", 4, true);  // a peer drives this computer too
        t.drive();
        CaptureRouter router = t.router();
        auto& posted = t.posted;
        for (auto k : {ctrl, alt, shift, k_usage_f12}) EXPECT_TRUE(router.key(k, true));
        ASSERT_EQ(posted.size(), 1U);
        ASSERT_TRUE(std::holds_alternative<ev::EmergencyChord>(posted[0]));
        t.f.planes.clear();

        t.f.msgs("a", {c.leave});
        EXPECT_FALSE(router.is_remote());
        EXPECT_FALSE(t.route_target());
        EXPECT_FALSE(router.key(key_a, true));  // typed here, for this computer
        EXPECT_FALSE(router.key(key_a, false));
        for (const auto& [id, cmds] : t.f.planes) {
            for (const auto& cmd : cmds) {
                const auto* on = std::get_if<PlaneSetActive>(&cmd);
                EXPECT_FALSE(on && on->on) << id;
            }
            for (const auto& m : t.f.sent(id)) EXPECT_FALSE(std::holds_alternative<in::Enter>(m)) << id;
        }

        t.f.ctl->handle(std::move(posted[0]));
        EXPECT_FALSE(t.f.ctl->target());
        EXPECT_TRUE(t.f.ctl->sessions().empty());
        for (const std::string id : {"a", "c"}) {
            if (id == "c" && !c.third_ready) continue;
            const auto m = t.f.sent(id);
            ASSERT_GE(m.size(), 2U) << id;
            EXPECT_EQ(m[m.size() - 2], in::InputMsg(in::ReleaseAll{1})) << id;
            EXPECT_EQ(m.back(), in::InputMsg(in::End{1})) << id;
        }
        EXPECT_EQ(t.f.sent("x").back(), in::InputMsg(in::End{1}));
        for (auto k : {k_usage_f12, ctrl, alt, shift}) EXPECT_TRUE(router.key(k, false)) << k;
    }
}

// The chord's modifiers go down for device 2, a direct switch hands the keyboard to device 3, then
// F12 completes the chord there: device 3 hears no key of it, only the stop.
TEST(KvmCrossing, TheChordAcrossADirectSwitchStopsTheNewPeerWithNoKeyOfIt) {
    constexpr std::uint16_t ctrl = 224, shift = 225, alt = 226;
    Three t;
    t.open_c();
    t.drive();
    CaptureRouter router = t.router();
    auto& posted = t.posted;
    for (auto k : {ctrl, alt, shift}) EXPECT_TRUE(router.key(k, true));
    t.f.msgs("a", {k_right_exit});
    ASSERT_EQ(t.f.ctl->target()->session_id, "c");
    EXPECT_TRUE(router.key(k_usage_f12, true));
    ASSERT_EQ(posted.size(), 1U);
    t.f.ctl->handle(std::move(posted[0]));
    for (auto k : {k_usage_f12, ctrl, alt, shift}) EXPECT_TRUE(router.key(k, false)) << k;
    const auto c = t.f.sent("c");
    for (const auto& m : c) EXPECT_FALSE(std::holds_alternative<in::Key>(m));
    ASSERT_GE(c.size(), 3U);
    EXPECT_EQ(c[2], in::InputMsg(in::ReleaseAll{1}));
    EXPECT_EQ(c.back(), in::InputMsg(in::End{1}));
    EXPECT_TRUE(t.f.ctl->sessions().empty());
}

// A push posted before this computer's monitors changed: it counts only while its point still lies on
// that side of the screen with its number.
TEST(KvmCrossing, APushFromBeforeAMonitorChangeCountsOnlyOnTheScreenAsItIsNow) {
    struct Case {
        const char* name;
        std::vector<kvm::session::ScreenDto> monitors;
        bool enters;
    };
    for (const Case& c : std::vector<Case>{{"unchanged", {{"0", {}, 0, 0, 1000, 1000, {}}}, true},
                                           {"narrower now", {{"0", {}, 0, 0, 500, 1000, {}}}, false},
                                           {"another screen first now",
                                            {{"1", {}, 0, 0, 1000, 100, {}}, {"0", {}, 0, 100, 1000, 900, {}}},
                                            false}}) {
        SCOPED_TRACE(c.name);
        Three t;
        t.f.monitors = c.monitors;
        t.f.ctl->handle(ev::MonitorsQuery{false, nullptr});
        t.f.ctl->handle(ev::EdgeCross{0, 1, 999, 200});
        EXPECT_EQ(t.f.ctl->target().has_value(), c.enters);
    }
}

// The monitor the pointer left this computer from is gone by the time it comes back: it returns onto
// the nearest point of a monitor there is, not into the void.
TEST(KvmCrossing, TheWayBackOntoAMonitorRemovedMeanwhileLandsOnTheNearestOne) {
    Three t;
    t.f.monitors = {{"l", {}, 0, 0, 500, 1000, {}}, {"r", {}, 500, 0, 500, 1000, {}}};
    t.f.ctl->handle(ev::MonitorsQuery{false, nullptr});
    t.f.ctl->handle(ev::EdgeCross{1, 1, 999, 300});
    ASSERT_TRUE(t.f.ctl->target());
    t.f.monitors = {{"l", {}, 0, 0, 500, 1000, {}}};
    t.f.ctl->handle(ev::MonitorsQuery{false, nullptr});
    ASSERT_TRUE(t.f.ctl->target());
    t.f.ctl->handle(ev::HotkeySwitch{std::nullopt});
    EXPECT_FALSE(t.f.ctl->target());
    ASSERT_FALSE(t.f.capture->restores.empty());
    EXPECT_EQ(t.f.capture->restores.back(), (in::Point{499, 300}));
}

// Monitors without an area never become screens, so the router's screen numbers stay the edge
// map's: a push past the right border of the real monitor enters device 2.
TEST(KvmCrossing, MonitorsWithoutAnAreaLeaveTheScreenNumbersAlone) {
    for (const kvm::session::ScreenDto& odd : std::vector<kvm::session::ScreenDto>{{"none", {}, 0, 0, 0, 0, {}},
                                                                {"flat", {}, 0, 0, 1000, 0, {}},
                                                                {"negative", {}, 0, 0, -1000, -1000, {}}}) {
        SCOPED_TRACE(odd.id);
        Three t;
        t.f.monitors = {odd, {"0", {}, 0, 0, 1000, 1000, {}}};
        t.f.ctl->handle(ev::MonitorsQuery{false, nullptr});
        {
            std::lock_guard lock(t.f.shared->route.mutex);
            EXPECT_EQ(t.f.shared->route.state.local_monitors, (std::vector<PixelRect>{{0, 0, 1000, 1000}}));
        }
        CaptureRouter router = t.router();
        auto& posted = t.posted;
        router.pointer({PointerEvent::Kind::motion, 999, 500, 5, 0});
        ASSERT_EQ(posted.size(), 1U);
        t.f.ctl->handle(std::move(posted[0]));
        ASSERT_TRUE(t.f.ctl->target());
        EXPECT_EQ(t.f.ctl->target()->device, 2);
    }
}

}  // namespace crossing_test
}  // namespace velorn::core::kvm::ctl
