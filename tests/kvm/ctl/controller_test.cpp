#include <gtest/gtest.h>

#include "core/src/kvm/ctl/user_stops.hpp"
#include "core/src/sync/block_hash.hpp"
#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace controller_test {

using namespace std::chrono_literals;
using testing::CtlFixture;
namespace in = kvm::input;

TEST(KvmControllerErrors, OneEventPerCodeAMinuteAndNeverTargetBlocked) {
    CtlFixture f;
    f.ctl->emit_error("busy");
    f.clock.advance(59s);
    f.ctl->emit_error("busy");
    f.ctl->emit_error("no_session");
    f.clock.advance(1s);
    f.ctl->emit_error("busy");
    f.ctl->emit_error("target_blocked");
    const auto errors = f.events_named("kvm:error");
    ASSERT_EQ(errors.size(), 3U);
    EXPECT_EQ(errors[0].payload, (nlohmann::json{{"code", "busy"}, {"message", "busy"}}));
    EXPECT_EQ(errors[1].payload["code"], "no_session");
    EXPECT_EQ(errors[2].payload["code"], "busy");
    EXPECT_EQ(f.ctl->last_error(), "target_blocked");
}

TEST(KvmControllerErrors, CaptureErrorTextsAreExact) {
    for (const std::string text : {"Denied", "fatal ", "lost"}) {
        CtlFixture f;
        f.ctl->handle(ev::CaptureError{text});
        EXPECT_TRUE(f.events_named("kvm:error").empty()) << text;
        EXPECT_FALSE(f.ctl->capture_retry_at()) << text;
        EXPECT_TRUE(f.shared->capture_ref()) << text;
    }
    CtlFixture f;
    f.ctl->handle(ev::CaptureError{"denied"});
    EXPECT_FALSE(f.shared->capture_ref());
    EXPECT_EQ(f.capture->calls.back(), "stop");
    ASSERT_EQ(f.events_named("kvm:error").size(), 1U);
    EXPECT_EQ(f.events_named("kvm:error")[0].payload["code"], "wayland_denied");
    EXPECT_EQ(f.ctl->capture_retry_at(), f.clock.now() + 31'536'000s);
    f.ctl->handle(ev::Refresh{});
    EXPECT_FALSE(f.ctl->capture_retry_at());
}

TEST(KvmControllerErrors, CaptureStartFailuresReportOncePerChangeOfCode) {
    CtlFixture f;
    f.watch_refusal = "no permission to read input";
    f.ctl->local_capture_start();
    f.ctl->local_capture_start();
    ASSERT_EQ(f.events_named("kvm:error").size(), 1U);
    EXPECT_EQ(f.events_named("kvm:error")[0].payload["code"], "permission");
    f.watch_refusal = "Permission denied";  // the test is case-sensitive
    f.ctl->local_capture_start();
    ASSERT_EQ(f.events_named("kvm:error").size(), 2U);
    EXPECT_EQ(f.events_named("kvm:error")[1].payload["code"], "capture_failed");
}

TEST(KvmControllerErrors, InputRefusedHereIsToldOncePerReasonInARow) {
    CtlFixture f;
    f.open("in", 5, true);
    const struct {
        const char* session;
        const char* name;
        const char* reason;
        const char* shown;  // the notice's name, none: no notice
    } cases[] = {
        {"in", "ignored", "xtest_missing", "peer5"},  // a session in the table names its peer
        {"gone", "Desk", "xtest_missing", nullptr},
        {"gone", "Desk", "no_display", "Desk"},
        {"gone", "Desk", "xtest_missing", "Desk"},
    };
    std::size_t notices = 0;
    int rechecks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.session) + " " + c.reason);
        f.ctl->handle(ev::InputRefused{c.session, c.name, c.reason});
        EXPECT_EQ(f.caps_rechecks, ++rechecks);
        const auto all = f.events_named("kvm:notice");
        if (!c.shown) {
            EXPECT_EQ(all.size(), notices);
            continue;
        }
        ASSERT_EQ(all.size(), ++notices);
        EXPECT_EQ(all.back().payload,
                  (nlohmann::json{{"code", "input_refused_here"}, {"name", c.shown}, {"reason", c.reason}}));
    }
}

// Once a peer controls this computer, input is made here again: the same refusal afterwards is told.
TEST(KvmControllerErrors, InputRefusedHereIsToldAgainAfterAControlledSession) {
    CtlFixture f;
    f.ctl->handle(ev::InputRefused{"a", "Desk", "xtest_missing"});
    f.ctl->handle(ev::InputRefused{"b", "Desk", "xtest_missing"});
    EXPECT_EQ(f.events_named("kvm:notice").size(), 1u);
    f.open("in", 5, true);
    f.ctl->handle(ev::InputRefused{"c", "Desk", "xtest_missing"});
    EXPECT_EQ(f.events_named("kvm:notice").size(), 2u);
    f.open("out", 6, false);
    f.ctl->handle(ev::InputRefused{"d", "Desk", "xtest_missing"});
    EXPECT_EQ(f.events_named("kvm:notice").size(), 2u) << "an outgoing session makes no input here";
}

TEST(KvmUserStops, AdmissionWaitsFourWholeSecondsUnlessThePeerStopped) {
    UserStops t;
    const CtlTime t0{std::chrono::seconds(100)};
    EXPECT_TRUE(kvm_user_stop_admits(t, 5, t0));
    t[5] = UserStop{t0, std::nullopt, false};
    t[6] = UserStop{t0, std::nullopt, true};
    EXPECT_FALSE(kvm_user_stop_admits(t, 5, t0 + 3900ms));
    EXPECT_TRUE(kvm_user_stop_admits(t, 5, t0 + 4s));
    EXPECT_FALSE(kvm_user_stop_admits(t, 5, t0 - 1s));
    EXPECT_TRUE(kvm_user_stop_admits(t, 6, t0));
}

TEST(KvmUserStops, ACrossingNeedsASecondPush) {
    const CtlTime t0{std::chrono::seconds(100)};
    struct Step {
        std::chrono::milliseconds at;
        StopPush expect;
    };
    const std::vector<std::vector<Step>> runs = {
        {{3999ms, StopPush::refuse},
         {4s, StopPush::refuse_notice},
         {4200ms, StopPush::refuse},
         {4300ms, StopPush::go},
         {4301ms, StopPush::go}},
        {{5s, StopPush::refuse_notice}, {15s, StopPush::go}},
        {{5s, StopPush::refuse_notice}, {15001ms, StopPush::refuse_notice}, {15301ms, StopPush::go}},
    };
    for (const auto& run : runs) {
        UserStops t;
        t[5] = UserStop{t0, std::nullopt, false};
        for (const auto& step : run) {
            EXPECT_EQ(user_stop_push(t, 5, t0 + step.at), step.expect) << step.at.count();
        }
        EXPECT_FALSE(t.contains(5));
    }
}

TEST(KvmControllerStops, TheChordReleasesKeysThenEndsEverySessionAndPausesEdges) {
    CtlFixture f;
    f.drive("a", 2);
    ASSERT_TRUE(f.ctl->target());
    f.open("b", 3, true);
    f.ctl->handle(ev::EmergencyChord{});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_TRUE(f.ctl->sessions().empty());
    const auto a = f.sent("a");
    ASSERT_GE(a.size(), 3U);
    EXPECT_EQ(a[a.size() - 2], in::InputMsg(in::ReleaseAll{1}));
    EXPECT_EQ(a.back(), in::InputMsg(in::End{1}));
    EXPECT_EQ(f.sent("b").back(), in::InputMsg(in::End{1}));
    EXPECT_EQ(f.finished, (std::vector<std::string>{"b"}));
    EXPECT_EQ(f.capture->calls.back(), "unpark");
    {
        std::lock_guard lock(f.shared->user_stops.mutex);
        ASSERT_EQ(f.shared->user_stops.table.size(), 2U);
        EXPECT_FALSE(f.shared->user_stops.table.at(2).peer_initiated);
        EXPECT_FALSE(f.shared->user_stops.table.at(3).peer_initiated);
    }
    EXPECT_EQ(f.shared->route.state.paused_until, f.clock.now() + 30s);
    EXPECT_TRUE(f.ctl->emergency_active());
    EXPECT_EQ(f.events_named("kvm:notice").back().payload, (nlohmann::json{{"code", "emergency"}}));
    EXPECT_EQ(f.notices.back(), (std::pair<std::string, std::string>{
                                    "Emergency stop", "Emergency stop. Edge switching paused for 30 s."}));
    EXPECT_EQ(f.audits.back().event, "emergency");
    EXPECT_EQ(f.audits.back().reason, "chord");
    f.clock.advance(29s);
    f.ctl->tick_second();
    EXPECT_TRUE(f.ctl->emergency_active());
    const auto trays = f.trays.size();
    f.clock.advance(1s);
    f.ctl->tick_second();
    EXPECT_FALSE(f.ctl->emergency_active());
    // The tray hears that the pause is over.
    ASSERT_EQ(f.trays.size(), trays + 1);
    EXPECT_TRUE(f.trays.back()["edgePausedUntil"].is_null());
    f.ctl->tick_second();
    EXPECT_EQ(f.trays.size(), trays + 1);
}

TEST(KvmControllerStops, TheChordWithoutSessionsStillPausesAndSpeaksTurkishByDefault) {
    CtlFixture f;
    f.english = false;
    f.ctl->handle(ev::EmergencyChord{});
    EXPECT_EQ(f.notices.back(), (std::pair<std::string, std::string>{
                                    "Acil durdurma", "Acil durduruldu. Kenar geçişi 30 sn kapalı."}));
    f.ctl->handle(ev::EmergencyRearm{});
    EXPECT_FALSE(f.ctl->emergency_active());
    EXPECT_FALSE(f.shared->route.state.paused_until);
}

TEST(KvmControllerStops, UserStopWithoutSessionIsStillRecorded) {
    CtlFixture f;
    f.ctl->handle(ev::UserStop{9});
    std::lock_guard lock(f.shared->user_stops.mutex);
    EXPECT_TRUE(f.shared->user_stops.table.contains(9));
}

TEST(KvmControllerAdmission, ARefusedRequestLeavesTheRunningSession) {
    CtlFixture f;
    f.open("old", 4, true);
    f.ctl->handle(ev::UserStop{7});
    f.open("other", 7, true);
    std::optional<std::string> refused;
    f.ctl->handle(ev::InputRequest{7, [&](std::optional<std::string> r) { refused = std::move(r); }});
    EXPECT_EQ(refused, "stopped");
    EXPECT_TRUE(f.ctl->sessions().contains("other"));
    f.clock.advance(4s);
    f.ctl->handle(ev::InputRequest{7, [&](std::optional<std::string> r) { refused = std::move(r); }});
    EXPECT_FALSE(refused);
    EXPECT_FALSE(f.ctl->sessions().contains("other"));
    EXPECT_EQ(f.sent("other").back(), in::InputMsg(in::End{6}));
    EXPECT_TRUE(f.server_ends.empty());
    EXPECT_TRUE(f.events_named("kvm:notice").empty() ||
                f.events_named("kvm:notice").back().payload.value("reason", "") != "replaced");
    EXPECT_TRUE(f.ctl->sessions().contains("old"));
}

TEST(KvmControllerAdmission, ADeviceThisComputerDrivesIsBusy) {
    CtlFixture f;
    f.open("a", 2, false);
    std::optional<std::string> refused;
    f.ctl->handle(ev::InputRequest{2, [&](std::optional<std::string> r) { refused = std::move(r); }});
    EXPECT_EQ(refused, "busy");
}

TEST(KvmControllerAdmission, ARaceIsWonByTheSmallerId) {
    for (const std::int64_t self : {1, 9}) {
        CtlFixture f;
        f.shared->self_device_id = self;
        f.open("out", 5, false);
        f.coming_up("out");
        std::optional<std::string> refused;
        f.ctl->handle(ev::InputRequest{5, [&](std::optional<std::string> r) { refused = std::move(r); }});
        if (self < 5) {
            EXPECT_EQ(refused, "busy");
            EXPECT_TRUE(f.ctl->sessions().contains("out"));
        } else {
            EXPECT_FALSE(refused);
            EXPECT_FALSE(f.ctl->sessions().contains("out"));
            EXPECT_EQ(f.sent("out").back(), in::InputMsg(in::End{6}));
            ASSERT_EQ(f.server_ends.size(), 1U);
            EXPECT_EQ(f.server_ends[0].second, "yielded");
        }
    }
}

TEST(KvmControllerEnter, TheGrabsComeFirst) {
    CtlFixture f;
    f.place_beside({2});
    f.open("a", 2, false);
    f.capture->grab_refusal = "AlreadyGrabbed";
    f.ctl->handle(ev::HotkeySwitch{2});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_TRUE(f.sent("a").empty());
    EXPECT_EQ(f.events_named("kvm:error").back().payload["code"], "capture_failed");
    EXPECT_FALSE(f.shared->route.state.target);

    f.capture->grab_refusal.reset();
    f.ctl->handle(ev::HotkeySwitch{2});
    ASSERT_TRUE(f.ctl->target());
    EXPECT_TRUE(f.shared->route.state.target);
    ASSERT_EQ(f.sent("a").size(), 1U);
    EXPECT_TRUE(std::holds_alternative<in::Enter>(f.sent("a")[0]));

    f.ctl->handle(ev::GrabLost{});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_FALSE(f.shared->route.state.target);
    EXPECT_EQ(f.sent("a").back(), in::InputMsg(in::ReleaseAll{0}));
    EXPECT_FALSE(f.capture->grabbed);
}

TEST(KvmControllerEnter, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(CtlFixture&)> setup;
        const char* code;
    } cases[] = {
        {"disabled", [](CtlFixture& f) { f.shared->settings.enabled = false; }, "disabled"},
        {"no session", [](CtlFixture&) {}, "no_session"},
        {"key did not decode", [](CtlFixture& f) { f.open("a", 2, false, false); }, "not_controllable"},
        {"peer controls", [](CtlFixture& f) { f.open("b", 2, true); }, "peer_controls_you"},
        {"stopped",
         [](CtlFixture& f) {
             f.open("a", 2, false);
             f.ctl->mark_user_stopped(2, false);
         },
         "stopped"},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        c.setup(f);
        EXPECT_EQ(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt), c.code) << c.name;
        EXPECT_FALSE(f.ctl->target()) << c.name;
        EXPECT_TRUE(std::find(f.capture->calls.begin(), f.capture->calls.end(), "grab") ==
                    f.capture->calls.end())
            << c.name;
    }
}

// Link audio and the microphone follow the device keyboard and mouse act on: each entry names it,
// each way back (leave, another entry, the emergency chord) names this computer (id 1) with mode 0.
TEST(KvmControllerEnter, TheFocusFollowsTheDeviceDriven) {
    using Focus = std::vector<std::pair<std::int64_t, std::uint8_t>>;
    CtlFixture f;
    f.open("a", 2, false);
    f.open("b", 3, false);
    ASSERT_FALSE(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt));
    EXPECT_EQ(f.focus, (Focus{{2, 1}}));
    ASSERT_FALSE(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt));  // already there: nothing
    ASSERT_FALSE(f.ctl->enter_remote(3, in::k_side_none, 0, std::nullopt));
    EXPECT_EQ(f.focus, (Focus{{2, 1}, {1, 0}, {3, 1}}));
    f.ctl->handle(ev::EmergencyChord{});
    EXPECT_EQ(f.focus, (Focus{{2, 1}, {1, 0}, {3, 1}, {1, 0}}));
    // A refused entry moves nothing.
    f.focus.clear();
    EXPECT_TRUE(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt));
    EXPECT_TRUE(f.focus.empty());
}

// Without an id of its own the computer names the device it left, so the media still lets go of it.
TEST(KvmControllerEnter, AnUnregisteredComputerStillAnnouncesTheWayBack) {
    using Focus = std::vector<std::pair<std::int64_t, std::uint8_t>>;
    CtlFixture f;
    f.shared->self_device_id.reset();
    f.open("a", 2, false);
    ASSERT_FALSE(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt));
    f.ctl->leave_target(0, std::nullopt);
    EXPECT_EQ(f.focus, (Focus{{2, 1}, {2, 0}}));
}

TEST(KvmControllerEnter, AnyDesktopStateButOpenKeepsInputHere) {
    for (const std::uint8_t state : {1, 4, 5}) {
        CtlFixture f;
        f.open("a", 2, false);
        f.desktop = state;
        EXPECT_EQ(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt), "local_locked");
        f.desktop = 0;
        ASSERT_FALSE(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt));
        f.desktop = state;
        f.ctl->tick_second();
        EXPECT_FALSE(f.ctl->target()) << int(state);
        EXPECT_EQ(f.sent("a").back(), in::InputMsg(in::ReleaseAll{3}));
    }
}

// Local device 1 (1000x1000) with device 2 to its right.
void place_two(CtlFixture& f) {
    f.shared->route.state.desktop_bounds = {0, 0, 1000, 1000};
    nlohmann::ordered_json doc = {{"version", 1},
                                  {"layout",
                                   {{"devices",
                                     {{"1", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}}},
                                      {"2", {{"x", 100}, {"y", 0}, {"w", 100}, {"h", 100}}}}}}}};
    f.ctl->handle(ev::DevicesFetched{{nlohmann::json{
        {"deviceId", 2}, {"screens", {{{"id", "0"}, {"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}}}}}}});
    f.ctl->handle(ev::LayoutChanged{doc});
}

TEST(KvmControllerEdges, APushPastTheEdgeEntersThePeerAndItsLeaveComesBack) {
    CtlFixture f;
    f.open("a", 2, false);
    place_two(f);
    ASSERT_FALSE(f.capture->zone_sets.empty());
    EXPECT_EQ(f.capture->zone_sets.back(), (std::vector<CaptureZone>{{999, 0, 1, 1000, 1}}));
    f.shared->route.state.cross_posted = true;  // as the router left it
    f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
    EXPECT_FALSE(f.shared->route.state.cross_posted);
    ASSERT_TRUE(f.ctl->target());
    EXPECT_EQ(f.ctl->target()->device, 2);
    ASSERT_EQ(f.sent("a").size(), 2U);
    const auto enter = std::get<in::Enter>(f.sent("a")[0]);
    EXPECT_EQ(enter.side, 0);
    EXPECT_EQ(enter.point, (in::Point{2, 541}));  // the centre of pixel 500 of 1000, on 1080
    // The peer learns where the pointer may leave it: its left side, toward this computer.
    EXPECT_EQ(f.sent("a")[1], in::InputMsg(in::Exits{{{0, 0, 0, 1920, 1080, 0, 1080}}}));
    f.msgs("a", {in::Leave{0, 0, std::nullopt}});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.sent("a").back(), in::InputMsg(in::ReleaseAll{0}));
}

// Each entry, by the edge or a switch, hands this computer's clipboard to the peer entered.
TEST(KvmControllerEdges, EachEntryHandsTheClipboardToThePeerEntered) {
    CtlFixture f;
    f.open("a", 2, false);
    f.open("b", 3, false);
    place_two(f);
    f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
    ASSERT_TRUE(f.ctl->target());
    ASSERT_FALSE(f.ctl->enter_remote(2, in::k_side_none, 0, std::nullopt));  // already there: nothing
    ASSERT_FALSE(f.ctl->enter_remote(3, in::k_side_none, 0, std::nullopt));
    std::vector<std::pair<std::string, std::uint32_t>> sends;
    for (const auto& j : f.clip_sends) sends.emplace_back(j.session_id, j.offer_id);
    EXPECT_EQ(sends, (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 1}, {"b", 1}}));
}

TEST(KvmControllerEdges, ACrossingIntoASessionStillComingUpWaitsWithHopWait) {
    CtlFixture f;
    f.open("a", 2, false);
    f.coming_up("a");
    place_two(f);
    const auto hop_waits = [&] {
        std::size_t n = 0;
        for (const auto& e : f.events_named("kvm:notice")) n += e.payload.value("code", "") == "hop_wait";
        return n;
    };
    f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.events_named("kvm:notice").back().payload,
              (nlohmann::json{{"code", "hop_wait"}, {"deviceId", 2}, {"name", "peer2"}, {"from", ""}}));
    f.clock.advance(2s);
    f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
    EXPECT_EQ(hop_waits(), 1U);
    EXPECT_TRUE(f.events_named("kvm:error").empty());
    f.ctl->handle(ev::SessionStarted{"a"});
    f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
    EXPECT_TRUE(f.ctl->target());
}

TEST(KvmControllerEdges, ScreenListsPastTheirLimitsOrImpossibleAreCut) {
    CtlFixture f;
    f.open("a", 2, false);
    f.shared->route.state.desktop_bounds = {0, 0, 1000, 1000};
    nlohmann::json screens = nlohmann::json::array();
    for (const nlohmann::json& bad :
         {nlohmann::json{{"x", 0}, {"y", 0}, {"w", 0}, {"h", 10}},
          nlohmann::json{{"x", 0}, {"y", 0}, {"w", -5}, {"h", 10}},
          nlohmann::json{{"x", 0}, {"y", 0}, {"w", 1e12}, {"h", 10}},
          nlohmann::json{{"x", 5000000000LL}, {"y", 0}, {"w", 10}, {"h", 10}},
          nlohmann::json{{"x", 0}, {"y", 0}, {"w", 70000}, {"h", 10}}, nlohmann::json("screen"),
          nlohmann::json{{"x", "0"}, {"w", 10}, {"h", 10}}}) {
        screens.push_back(bad);
    }
    for (int i = 0; i < 20; ++i)
        screens.push_back({{"id", i}, {"x", i * 100}, {"y", 0}, {"w", 100}, {"h", 100}});
    f.ctl->handle(ev::DevicesFetched{{nlohmann::json{{"deviceId", 2}, {"screens", screens}},
                                      nlohmann::json{{"deviceId", "3"}, {"screens", screens}},
                                      nlohmann::json{{"deviceId", 4.5}}, nlohmann::json("junk")}});
    nlohmann::ordered_json doc = {{"layout",
                                   {{"devices",
                                     {{"1", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}}},
                                      {"2", {{"x", 100}, {"y", 0}, {"w", 1600}, {"h", 100}}}}}}}};
    f.ctl->handle(ev::LayoutChanged{doc});
    const auto map = f.shared->route.state.edge_map;
    ASSERT_TRUE(map);
    ASSERT_TRUE(map->remote.contains(2));
    // The first 16 records count: 7 malformed ones are left out, 9 of the 20 good ones are kept.
    EXPECT_EQ(map->remote.at(2).screens.size(), 9U);
    EXPECT_EQ(map->remote.at(2).screens.back(), (PixelRect{800, 0, 100, 100}));
    EXPECT_EQ(map->edges.size(), 1U);
}

TEST(KvmControllerEdges, APeerWhoseKeyDidNotDecodeHasNoEdge) {
    CtlFixture f;
    f.open("a", 2, false, false);
    place_two(f);
    EXPECT_TRUE(f.capture->zone_sets.back().empty());
    f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
    EXPECT_FALSE(f.ctl->target());
}

TEST(KvmControllerEdges, NoZonesWhileControlledAndThreeSecondsAfter) {
    CtlFixture f;
    f.open("a", 2, false);
    f.open("b", 3, true);
    place_two(f);
    EXPECT_TRUE(f.capture->zone_sets.back().empty());
    f.ctl->handle(ev::StopSession{"b"});
    EXPECT_TRUE(f.capture->zone_sets.back().empty());
    f.clock.advance(2999ms);
    EXPECT_TRUE(f.ctl->capture_zones().empty());
    f.clock.advance(1ms);
    EXPECT_EQ(f.ctl->capture_zones().size(), 1U);
}

TEST(KvmControllerEdges, NoCrossingDuringTheEmergencyPause) {
    CtlFixture f;
    f.ctl->handle(ev::EmergencyChord{});
    f.open("a", 2, false);
    place_two(f);
    f.ctl->handle(ev::EdgeCross{0, 1, 999, 500});
    EXPECT_FALSE(f.ctl->target());
}

}  // namespace controller_test
}  // namespace velorn::core::kvm::ctl
