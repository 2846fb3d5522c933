// Switching control to a device under the test clock: each origin's rule, the outgoing request table
// (one request a device, its 45 s, reports of replaced requests), the request race, the entry once a
// requested session is up, the reconnect after a link session drops, and who controls whom.

#include <gtest/gtest.h>

#include "core/src/kvm/ctl/switching.hpp"
#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace switching_test {

using namespace std::chrono_literals;
using testing::CtlFixture;
namespace in = kvm::input;

constexpr SwitchOrigin k_origins[] = {SwitchOrigin::Reconnect, SwitchOrigin::Gesture, SwitchOrigin::View,
                                      SwitchOrigin::Explicit};

// An outgoing session with `device` as a connect road hands it in: not yet up.
KvmSession outgoing(CtlFixture& f, const std::string& id, std::int64_t device, bool link = false) {
    KvmSession s;
    s.id = id;
    s.device_id = device;
    s.name = "peer" + std::to_string(device);
    s.peer_key = std::array<std::uint8_t, 32>{};
    s.link = link;
    s.state = 1;
    s.plane = [&f, id](PlaneCommand c) {
        f.planes[id].push_back(std::move(c));
        return true;
    };
    return s;
}

bool stopped_mark(CtlFixture& f, std::int64_t device) {
    std::lock_guard lock(f.shared->user_stops.mutex);
    return f.shared->user_stops.table.contains(device);
}

TEST(KvmSwitchOrigins, WhatEachOriginMayDo) {
    struct Case {
        const char* what;
        void (*arrange)(CtlFixture&);
        std::array<const char*, 4> expect;  // by origin: Reconnect, Gesture, View, Explicit ("" ok)
    } cases[] = {
        {"nothing in the way", [](CtlFixture&) {}, {"", "", "", ""}},
        {"sharing off", [](CtlFixture& f) { f.shared->settings.enabled = false; },
         {"disabled", "disabled", "disabled", "disabled"}},
        {"another device drives this computer", [](CtlFixture& f) { f.open("c", 7, true); },
         {"busy", "busy", "busy", "busy"}},
        {"the target is setting up control of this computer",
         [](CtlFixture& f) {
             KvmSession s = outgoing(f, "in", 2);
             s.controlled = true;
             f.ctl->handle(ev::SessionOpened{std::move(s)});
         },
         {"peer_controls_you", "peer_controls_you", "peer_controls_you", "peer_controls_you"}},
        {"user-stopped 1 s ago",
         [](CtlFixture& f) {
             f.ctl->handle(ev::UserStop{2});
             f.clock.advance(1s);
         },
         {"stopped", "stopped", "stopped", ""}},
        {"user-stopped 5 s ago",
         [](CtlFixture& f) {
             f.ctl->handle(ev::UserStop{2});
             f.clock.advance(5s);
         },
         {"stopped", "stopped", "", ""}},
        {"2 s into the emergency pause",
         [](CtlFixture& f) {
             f.open("a", 2, false);
             f.ctl->handle(ev::EmergencyChord{});
             f.clock.advance(2s);
         },
         {"stopped", "stopped", "stopped", ""}},
        {"the identity key is locked", [](CtlFixture& f) { f.identity_error = "keystore_locked"; },
         {"keystore_locked", "keystore_locked", "keystore_locked", "keystore_locked"}},
    };
    for (const auto& c : cases) {
        for (std::size_t o = 0; o < 4; ++o) {
            CtlFixture f;
            c.arrange(f);
            const auto result = f.ctl->switch_to(2, false, k_origins[o]);
            const std::string expect = c.expect[o];
            EXPECT_EQ(result.value_or(""), expect) << c.what << ", origin " << o;
            // A connect starts exactly when the switch answers ok.
            EXPECT_EQ(f.connects.size(), expect.empty() ? 1U : 0U) << c.what << ", origin " << o;
            EXPECT_EQ(f.ctl->request_conflict(2), expect.empty() ? 1 : 0) << c.what << ", origin " << o;
        }
    }
}

TEST(KvmSwitchOrigins, MarksAfterTheSwitch) {
    // Explicit removes the mark; View passes an old one and leaves it; a refusal leaves it.
    const struct {
        SwitchOrigin origin;
        std::chrono::seconds after;
        bool mark_left;
    } cases[] = {
        {SwitchOrigin::Explicit, 1s, false}, {SwitchOrigin::View, 5s, true}, {SwitchOrigin::View, 3s, true},
        {SwitchOrigin::Reconnect, 60s, true}, {SwitchOrigin::Gesture, 5s, true},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.ctl->handle(ev::UserStop{2});
        f.clock.advance(c.after);
        (void)f.ctl->switch_to(2, false, c.origin);
        EXPECT_EQ(stopped_mark(f, 2), c.mark_left) << static_cast<int>(c.origin) << " " << c.after.count();
    }
}

TEST(KvmSwitchOrigins, AHotkeyAfterAStopNeedsASecondPress) {
    CtlFixture f;
    f.place_beside({2});
    f.ctl->handle(ev::UserStop{2});
    f.clock.advance(2s);
    f.ctl->handle(ev::HotkeySwitch{2});  // within 4 s of the stop: silent
    EXPECT_TRUE(f.events_named("kvm:notice").empty());
    f.clock.advance(3s);
    f.ctl->handle(ev::HotkeySwitch{2});  // remembered, with the notice
    EXPECT_EQ(f.events_named("kvm:notice").back().payload,
              (nlohmann::json{{"code", "stopped_push_again"}, {"deviceId", 2}, {"name", ""}}));
    f.clock.advance(200ms);
    f.ctl->handle(ev::HotkeySwitch{2});  // a bounce: silent
    EXPECT_TRUE(f.connects.empty());
    f.clock.advance(800ms);
    f.ctl->handle(ev::HotkeySwitch{2});  // the second press goes through and enters once connected
    ASSERT_EQ(f.connects.size(), 1U);
    EXPECT_TRUE(f.connect_tasks[0].enter_when_ready);
    EXPECT_FALSE(stopped_mark(f, 2));
    EXPECT_TRUE(f.events_named("kvm:error").empty());  // "stopped" is never shown
}

TEST(KvmSwitchOrigins, HotkeysWhileDrivenAndTheHotkeyOfThisComputer) {
    CtlFixture f;
    f.place_beside({2, 3});
    f.open("a", 2, false);
    f.ctl->handle(ev::HotkeySwitch{2});
    ASSERT_TRUE(f.ctl->target());
    // This computer's own id: back here, and the view hears it.
    f.ctl->handle(ev::HotkeySwitch{1});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.events_named("link:view").back().payload, (nlohmann::json{{"kind", "leave"}}));
    f.ctl->handle(ev::HotkeySwitch{1});  // also with no target
    EXPECT_EQ(f.events_named("link:view").size(), 2U);
    // While a peer drives this computer no hotkey acts, not even the way back.
    f.ctl->handle(ev::HotkeySwitch{2});
    ASSERT_TRUE(f.ctl->target());
    f.open("c", 7, true);
    for (const std::optional<std::int64_t> key : {std::optional<std::int64_t>(3), std::optional<std::int64_t>(1),
                                                  std::optional<std::int64_t>()}) {
        f.ctl->handle(ev::HotkeySwitch{key});
    }
    EXPECT_TRUE(f.ctl->target());
    EXPECT_TRUE(f.connects.empty());
    EXPECT_TRUE(f.events_named("kvm:error").empty());
    EXPECT_EQ(f.events_named("link:view").size(), 2U);
}

TEST(KvmSwitchOrigins, ARecordThatCannotBeControlledForALastingReasonIsNotAsked) {
    const auto record = [](nlohmann::json input_controlled, bool controllable) {
        nlohmann::json r = {{"deviceId", 2},
                            {"name", "desk"},
                            {"platform", "windows"},
                            {"caps", {{"controllable", controllable}}}};
        if (!input_controlled.is_null()) {
            r["link"] = {{"schema", 1U}, {"features", {{"input_controlled", input_controlled}}}};
        }
        return r;
    };
    const nlohmann::json denied = {{"state", "needs_permission"},
                                   {"reason", {{"code", "no_input_permission"}, {"params", nlohmann::json::object()}}},
                                   {"fix", {{"kind", "open_settings"}, {"target", "input"}}}};
    const nlohmann::json failed = {{"state", "unsupported"},
                                   {"reason", {{"code", "capture_failed"}, {"params", nlohmann::json::object()}}},
                                   {"fix", nullptr}};
    const nlohmann::json missing = {{"state", "unsupported"},
                                    {"reason", {{"code", "not_in_build"}, {"params", nlohmann::json::object()}}},
                                    {"fix", nullptr}};
    const struct {
        const char* what;
        nlohmann::json record;
        const char* reason;  // "" not blocked
    } cases[] = {
        {"needs a permission", record(denied, false), "no_input_permission"},
        {"not in the build", record(missing, false), "not_in_build"},
        {"a failure that may pass", record(failed, false), ""},
        {"controllable after all", record(denied, true), ""},
        {"no link record", record(nullptr, false), ""},
        {"deviceId not an integer", [&] {
             auto r = record(denied, false);
             r["deviceId"] = 2.0;
             return r;
         }(), ""},
        {"controllable not a boolean", [&] {
             auto r = record(denied, false);
             r["caps"]["controllable"] = 0;
             return r;
         }(), ""},
        {"a record longer than any device may publish", [&] {
             auto r = record(denied, false);
             r["link"]["appVersion"] = "";
             r["link"]["appVersion"] = std::string(8193 - r["link"].dump().size(), 'v');
             return r;
         }(), ""},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.ctl->handle(ev::DevicesFetched{{nlohmann::json("junk"), c.record}});
        const auto result = f.ctl->switch_to(2, false, SwitchOrigin::Explicit);
        if (*c.reason == 0) {
            EXPECT_FALSE(result) << c.what;
            EXPECT_EQ(f.connects.size(), 1U) << c.what;
            continue;
        }
        EXPECT_EQ(result, "target_blocked") << c.what;
        EXPECT_TRUE(f.connects.empty()) << c.what;
        EXPECT_EQ(f.events_named("kvm:notice").back().payload,
                  (nlohmann::json{{"code", "target_no_input"},
                                  {"deviceId", 2},
                                  {"name", "desk"},
                                  {"reason", c.reason},
                                  {"platform", "windows"}}))
            << c.what;
        // Told once per reason; a view is not refused for it.
        const auto notices = f.events_named("kvm:notice").size();
        EXPECT_EQ(f.ctl->switch_to(2, false, SwitchOrigin::Gesture), "target_blocked") << c.what;
        EXPECT_EQ(f.events_named("kvm:notice").size(), notices) << c.what;
        EXPECT_FALSE(f.ctl->switch_to(2, false, SwitchOrigin::View)) << c.what;
    }
}

TEST(KvmSwitchRequests, OneRequestADeviceForFortyFiveSeconds) {
    CtlFixture f;
    EXPECT_FALSE(f.ctl->switch_to(2, false, SwitchOrigin::Explicit));
    f.clock.advance(44s + 999ms);
    EXPECT_FALSE(f.ctl->switch_to(2, true, SwitchOrigin::Gesture));
    EXPECT_FALSE(f.ctl->switch_to(3, false, SwitchOrigin::Explicit));  // another device has its own
    ASSERT_EQ(f.connects.size(), 2U);
    EXPECT_EQ(f.ctl->request_conflict(2), 1);
    f.clock.advance(1ms);  // 45 s: stale, replaced
    EXPECT_EQ(f.ctl->request_conflict(2), 0);
    EXPECT_FALSE(f.ctl->switch_to(2, false, SwitchOrigin::Explicit));
    ASSERT_EQ(f.connects.size(), 3U);
    EXPECT_NE(f.connect_tasks[2].request, f.connect_tasks[0].request);

    // The replaced task's report leaves the new request alone; an unknown report changes nothing.
    f.ctl->handle(ev::ConnectFinished{2, f.connect_tasks[0].request});
    f.ctl->handle(ev::ConnectFinished{9, 77});
    EXPECT_EQ(f.ctl->request_conflict(2), 1);
    EXPECT_FALSE(f.ctl->switch_to(2, false, SwitchOrigin::Explicit));
    EXPECT_EQ(f.connects.size(), 3U);
    // Its own report ends it: the next switch connects again.
    f.ctl->handle(ev::ConnectFinished{2, f.connect_tasks[2].request});
    EXPECT_EQ(f.ctl->request_conflict(2), 0);
    EXPECT_FALSE(f.ctl->switch_to(2, false, SwitchOrigin::Explicit));
    EXPECT_EQ(f.connects.size(), 4U);
}

TEST(KvmSwitchRequests, AFailedIdentityKeyRecordsNoRequest) {
    CtlFixture f;
    f.identity_error = "not_ready";
    EXPECT_EQ(f.ctl->switch_to(2, true, SwitchOrigin::Explicit), "not_ready");
    EXPECT_EQ(f.ctl->request_conflict(2), 0);
    f.identity_error.reset();
    EXPECT_FALSE(f.ctl->switch_to(2, true, SwitchOrigin::Explicit));
    EXPECT_EQ(f.connects.size(), 1U);
}

TEST(KvmSwitchRequests, TheEntryFlagJoinsTheRequestAndEntersOnceTheSessionIsUp) {
    for (const bool second_asks_entry : {false, true}) {
        CtlFixture f;
        std::optional<std::string> answer = "unanswered";
        f.ctl->handle(ev::ConnectDevice{2, [&](std::optional<std::string> r) { answer = std::move(r); }});
        EXPECT_FALSE(answer);
        ASSERT_EQ(f.connects.size(), 1U);
        EXPECT_FALSE(f.connect_tasks[0].enter_when_ready);
        if (second_asks_entry) f.ctl->handle(ev::Resume{2, [](std::optional<std::string>) {}});
        EXPECT_EQ(f.connects.size(), 1U);
        // The road hands the session in, then reports.
        f.ctl->handle(ev::SessionOpened{outgoing(f, "s", 2)});
        f.ctl->handle(ev::ConnectFinished{2, f.connect_tasks[0].request});
        EXPECT_EQ(f.ctl->request_conflict(2), 1);
        EXPECT_FALSE(f.ctl->target());
        f.ctl->handle(ev::SessionEstablished{"s"});
        f.ctl->handle(ev::SessionStarted{"s"});
        EXPECT_EQ(f.ctl->request_conflict(2), 2);
        EXPECT_EQ(f.ctl->target().has_value(), second_asks_entry);
        if (second_asks_entry) {
            EXPECT_TRUE(std::holds_alternative<in::Enter>(f.sent("s").at(0)));
        }
        // A restart after a loss does not enter again.
        f.ctl->leave_target(0, std::nullopt);
        f.ctl->handle(ev::SessionStarted{"s"});
        EXPECT_FALSE(f.ctl->target());
    }
}

TEST(KvmSwitchRequests, AnExistingSessionIsEnteredOnlyWhenReadyAndAskedTo) {
    CtlFixture f;
    f.ctl->handle(ev::SessionOpened{outgoing(f, "s", 2)});
    EXPECT_FALSE(f.ctl->switch_to(2, false, SwitchOrigin::Gesture));
    EXPECT_FALSE(f.ctl->switch_to(2, true, SwitchOrigin::Gesture));  // remembered until it is up
    EXPECT_TRUE(f.connects.empty());
    EXPECT_FALSE(f.ctl->target());
    f.ctl->handle(ev::SessionStarted{"s"});
    ASSERT_TRUE(f.ctl->target());
    f.ctl->leave_target(0, std::nullopt);
    EXPECT_FALSE(f.ctl->switch_to(2, false, SwitchOrigin::Explicit));  // ready, not asked to enter
    EXPECT_FALSE(f.ctl->target());
    EXPECT_FALSE(f.ctl->switch_to(2, true, SwitchOrigin::Explicit));
    EXPECT_TRUE(f.ctl->target());
    // An entry refused after the start is shown and leaves the session ready.
    f.ctl->leave_target(0, std::nullopt);
    f.ctl->handle(ev::SessionOpened{outgoing(f, "t", 3)});
    EXPECT_FALSE(f.ctl->switch_to(3, true, SwitchOrigin::Explicit));
    f.capture->grab_refusal = "AlreadyGrabbed";
    f.ctl->handle(ev::SessionStarted{"t"});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.events_named("kvm:error").back().payload["code"], "capture_failed");
    EXPECT_TRUE(f.ctl->sessions().contains("t"));
}

TEST(KvmSwitchRequests, TheSwitchCommandEntersConnectsOrStaysPut) {
    CtlFixture f;
    f.open("a", 2, false);
    const auto resume = [&](std::int64_t device) {
        std::optional<std::string> answer = "unanswered";
        f.ctl->handle(ev::Resume{device, [&](std::optional<std::string> r) { answer = std::move(r); }});
        return answer;
    };
    EXPECT_FALSE(resume(2));  // ready: entered
    ASSERT_TRUE(f.ctl->target());
    const auto sent = f.sent("a").size();
    EXPECT_FALSE(resume(2));  // already there: nothing moves
    EXPECT_EQ(f.sent("a").size(), sent);
    // A stopped device without a session: the mark goes and the switch connects, to enter when up.
    f.ctl->handle(ev::UserStop{3});
    EXPECT_FALSE(resume(3));
    EXPECT_FALSE(stopped_mark(f, 3));
    ASSERT_EQ(f.connects.size(), 1U);
    EXPECT_TRUE(f.connect_tasks[0].enter_when_ready);
    // A device that drives this computer keeps its mark and is refused.
    f.open("c", 4, true);
    f.ctl->handle(ev::UserStop{4});
    f.open("c2", 4, true);
    EXPECT_EQ(resume(4), "busy");
    EXPECT_TRUE(stopped_mark(f, 4));
}

TEST(KvmSwitchRequests, ConnectFailuresAreErrorsAndRefusalsRejections) {
    CtlFixture f;
    f.ctl->handle(ev::ConnectFailed{"", "no_device", 2, ev::ConnectEnd::Failed});
    EXPECT_EQ(f.events_named("kvm:error").back().payload["code"], "no_device");
    EXPECT_TRUE(f.audits.empty());
    EXPECT_TRUE(f.events_named("kvm:rejected").empty());
    f.ctl->handle(ev::ConnectFailed{"desk", "not_granted", 2, ev::ConnectEnd::Refused});
    EXPECT_EQ(f.audits.back().event, "reject");
    EXPECT_EQ(f.events_named("kvm:connect-failed").back().payload["reason"], "not_granted");
    EXPECT_EQ(f.events_named("kvm:error").size(), 1U);
}

TEST(KvmSwitchRace, AnOutgoingRequestRacesAnIncomingOne) {
    for (const std::int64_t self : {1, 9}) {
        CtlFixture f;
        f.shared->self_device_id = self;
        ASSERT_FALSE(f.ctl->switch_to(5, true, SwitchOrigin::Explicit));
        std::optional<std::string> refused = "unanswered";
        f.ctl->handle(ev::InputRequest{5, [&](std::optional<std::string> r) { refused = std::move(r); }});
        if (self < 5) {
            EXPECT_EQ(refused, "busy");  // this computer's request stands
            EXPECT_EQ(f.ctl->request_conflict(5), 1);
            continue;
        }
        EXPECT_FALSE(refused);  // this computer gives way
        EXPECT_EQ(f.ctl->request_conflict(5), 0);
        EXPECT_TRUE(f.ctl->switching().yielded.contains(5));
        // The session its own connect still brings is cancelled once, on the service too.
        f.ctl->handle(ev::SessionOpened{outgoing(f, "late", 5)});
        EXPECT_FALSE(f.ctl->sessions().contains("late"));
        EXPECT_EQ(f.sent("late"), (std::vector<in::InputMsg>{in::End{6}}));
        ASSERT_EQ(f.server_ends.size(), 1U);
        EXPECT_EQ(f.server_ends[0], (std::pair<std::string, std::string>{"late", "busy"}));
        f.ctl->handle(ev::SessionOpened{outgoing(f, "next", 5)});
        EXPECT_TRUE(f.ctl->sessions().contains("next"));
    }
}

TEST(KvmSwitchRace, AStaleRequestNoLongerRacesAndASwitchForgetsTheYield) {
    CtlFixture f;
    f.shared->self_device_id = 1;
    ASSERT_FALSE(f.ctl->switch_to(5, false, SwitchOrigin::Explicit));
    f.clock.advance(45s);
    std::optional<std::string> refused = "unanswered";
    f.ctl->handle(ev::InputRequest{5, [&](std::optional<std::string> r) { refused = std::move(r); }});
    EXPECT_FALSE(refused);
    EXPECT_FALSE(f.ctl->switching().yielded.contains(5));

    // A yield, then this computer asks again: its new session is not cancelled.
    f.shared->self_device_id = 9;
    ASSERT_FALSE(f.ctl->switch_to(5, false, SwitchOrigin::Explicit));
    f.ctl->handle(ev::InputRequest{5, [&](std::optional<std::string> r) { refused = std::move(r); }});
    ASSERT_TRUE(f.ctl->switching().yielded.contains(5));
    ASSERT_FALSE(f.ctl->switch_to(5, false, SwitchOrigin::Explicit));
    EXPECT_FALSE(f.ctl->switching().yielded.contains(5));
    f.ctl->handle(ev::SessionOpened{outgoing(f, "s", 5)});
    EXPECT_TRUE(f.ctl->sessions().contains("s"));
}

TEST(KvmSwitchRace, ASessionArrivingWhileThisComputerIsDrivenIsCancelled) {
    CtlFixture f;
    f.open("c", 7, true);
    f.ctl->handle(ev::SessionOpened{outgoing(f, "link-2-1", 2, true)});
    EXPECT_FALSE(f.ctl->sessions().contains("link-2-1"));
    EXPECT_EQ(f.sent("link-2-1"), (std::vector<in::InputMsg>{in::End{6}}));
    EXPECT_TRUE(f.server_ends.empty());  // a link session has nothing on the service
}

// A started outgoing session over a link, with the pointer in it when `in_control`.
void link_session_up(CtlFixture& f, const std::string& id, std::int64_t device, bool in_control) {
    f.ctl->handle(ev::SessionOpened{outgoing(f, id, device, true)});
    f.ctl->handle(ev::SessionEstablished{id});
    f.ctl->handle(ev::SessionStarted{id});
    if (in_control) {
        ASSERT_FALSE(f.ctl->switch_to(device, true, SwitchOrigin::Explicit));
    }
}

TEST(KvmSwitchReconnect, ALostLinkSessionIsSetUpAgainOnceInTenSeconds) {
    CtlFixture f;
    link_session_up(f, "link-2-1", 2, true);
    ASSERT_TRUE(f.ctl->target());
    f.ctl->handle(ev::EndControl{"link-2-1", "link_closed"});
    EXPECT_FALSE(f.ctl->sessions().contains("link-2-1"));
    ASSERT_EQ(f.connects.size(), 1U);
    EXPECT_TRUE(f.connect_tasks[0].enter_when_ready);  // the pointer was there: it goes back once up
    EXPECT_TRUE(f.events_named("kvm:error").empty());
    for (const auto& n : f.events_named("kvm:notice")) EXPECT_NE(n.payload.value("code", ""), "ended");

    // Up again and lost again within 10 s (exactly 10 s included): no second reconnect.
    f.ctl->handle(ev::ConnectFinished{2, f.connect_tasks[0].request});
    link_session_up(f, "link-2-2", 2, false);
    f.clock.advance(10s);
    f.ctl->handle(ev::EndControl{"link-2-2", "link_closed"});
    EXPECT_EQ(f.connects.size(), 1U);
    link_session_up(f, "link-2-3", 2, false);
    f.clock.advance(1ms);
    f.ctl->handle(ev::EndControl{"link-2-3", "timeout"});
    ASSERT_EQ(f.connects.size(), 2U);
    EXPECT_FALSE(f.connect_tasks[1].enter_when_ready);
}

TEST(KvmSwitchReconnect, TheEndReasonDecides) {
    const struct {
        const char* reason;
        bool link;
        bool started;
        bool reconnect;
        std::optional<bool> mark;  // the mark's peer flag, none without a mark
        const char* error;         // "" none
        bool ended_notice;
    } cases[] = {
        {"link_closed", true, true, true, std::nullopt, "", false},
        {"rate_limited", true, true, true, std::nullopt, "", false},
        {"rate_limited", false, true, false, std::nullopt, "relay_rate_limited", true},
        {"link_closed", true, false, false, std::nullopt, "", true},
        {"user_stopped", true, true, false, false, "", true},
        {"peer_stopped", true, true, false, true, "", true},
        {"emergency", true, true, false, true, "", true},
        {"busy", true, true, false, std::nullopt, "", true},
        {"local_close", true, true, false, std::nullopt, "", true},
        {"replaced", true, true, false, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.ctl->handle(ev::SessionOpened{outgoing(f, "s", 2, c.link)});
        if (c.started) f.ctl->handle(ev::SessionStarted{"s"});
        f.ctl->handle(ev::EndControl{"s", c.reason});
        EXPECT_FALSE(f.ctl->sessions().contains("s")) << c.reason;
        EXPECT_EQ(f.connects.size(), c.reconnect ? 1U : 0U) << c.reason << " link " << c.link;
        {
            std::lock_guard lock(f.shared->user_stops.mutex);
            const auto it = f.shared->user_stops.table.find(2);
            EXPECT_EQ(it != f.shared->user_stops.table.end(), c.mark.has_value()) << c.reason;
            if (c.mark && it != f.shared->user_stops.table.end()) {
                EXPECT_EQ(it->second.peer_initiated, *c.mark) << c.reason;
            }
        }
        const auto errors = f.events_named("kvm:error");
        EXPECT_EQ(errors.empty() ? "" : errors.back().payload["code"].get<std::string>(), c.error) << c.reason;
        bool ended = false;
        for (const auto& n : f.events_named("kvm:notice")) ended |= n.payload.value("code", "") == "ended";
        EXPECT_EQ(ended, c.ended_notice) << c.reason << " link " << c.link;
    }
}

TEST(KvmSwitchReconnect, ABusyEndFromADeviceThisComputerGaveWayToIsQuiet) {
    CtlFixture f;
    f.shared->self_device_id = 9;
    ASSERT_FALSE(f.ctl->switch_to(5, false, SwitchOrigin::Explicit));
    f.ctl->handle(ev::InputRequest{5, [](std::optional<std::string>) {}});
    ASSERT_TRUE(f.ctl->switching().yielded.contains(5));
    // A session with that device that came in another way ends "busy": no notice.
    f.ctl->handle(ev::SessionOpened{[&] {
        KvmSession s = outgoing(f, "in", 5);
        s.controlled = true;
        return s;
    }()});
    f.ctl->handle(ev::EndControl{"in", "busy"});
    for (const auto& n : f.events_named("kvm:notice")) EXPECT_NE(n.payload.value("code", ""), "ended");
}

TEST(KvmSwitchNotices, WhoControlsWhom) {
    CtlFixture f;
    EXPECT_EQ(f.ctl->target_controls_us(2), 0);
    EXPECT_EQ(f.ctl->request_conflict(2), 0);
    f.ctl->handle(ev::SessionOpened{outgoing(f, "out", 2)});
    EXPECT_EQ(f.ctl->request_conflict(2), 1);
    EXPECT_EQ(f.ctl->target_controls_us(2), 0);
    f.ctl->handle(ev::SessionStarted{"out"});
    EXPECT_EQ(f.ctl->request_conflict(2), 2);
    f.ctl->handle(ev::SessionOpened{[&] {
        KvmSession s = outgoing(f, "in", 3);
        s.controlled = true;
        return s;
    }()});
    EXPECT_EQ(f.ctl->target_controls_us(3), 2);
    EXPECT_EQ(f.ctl->request_conflict(3), 0);
}

}  // namespace switching_test
}  // namespace velorn::core::kvm::ctl
