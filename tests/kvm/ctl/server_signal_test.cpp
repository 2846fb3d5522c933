#include <gtest/gtest.h>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace server_signal_test {

using testing::CtlFixture;
namespace in = kvm::input;
using nlohmann::json;

TEST(KvmServerSignals, ControlRequestsAreDeniedWhenNotControllableAndAnsweredOnce) {
    CtlFixture f;
    f.shared->settings.controllable = false;
    f.ctl->handle(ev::ServerSignal{"KvmSessionRequest", {{"sessionId", "s1"}}});
    EXPECT_EQ(f.denied, (std::vector<std::string>{"s1"}));
    EXPECT_TRUE(f.control_requests.empty());

    f.shared->settings.controllable = true;
    f.ctl->handle(ev::ServerSignal{"KvmSessionRequest", {{"sessionId", "s1"}}});
    f.ctl->handle(ev::ServerSignal{"KvmSessionRequest", {{"sessionId", "s1"}}});  // in flight
    f.ctl->handle(ev::ServerSignal{"KvmSessionRequest", {{"sessionId", "s2"}}});  // busy: one in flight
    f.ctl->handle(ev::ServerSignal{"KvmSessionRequest", {{"sessionId", 7}}});
    ASSERT_EQ(f.control_requests.size(), 2U);
    EXPECT_EQ(f.control_requests[0], (std::pair<std::string, bool>{"s1", false}));
    EXPECT_EQ(f.control_requests[1], (std::pair<std::string, bool>{"s2", true}));
    f.ctl->handle(ev::ControlRequestDone{"s1"});
    f.ctl->handle(ev::ControlRequestDone{"s2"});
    f.ctl->handle(ev::ServerSignal{"KvmSessionRequest", {{"sessionId", "s1"}}});
    EXPECT_EQ(f.control_requests.size(), 3U);
}

// Every request is handed on to be answered, whatever device its signal names; what a refusal for
// the key or grant leaves is keyed on the device the session record named, handed on with each
// request for 10 s, and ended sooner by a change of that device's grant or a sign-out.
TEST(KvmServerSignals, EveryRequestIsAnsweredAndARefusalIsKeptByItsRecordsDevice) {
    CtlFixture f;
    f.shared->settings.controllable = true;
    const auto request = [&](const char* sid, std::int64_t from) {
        f.ctl->handle(ev::ServerSignal{"KvmSessionRequest", {{"sessionId", sid}, {"fromDeviceId", from}}});
    };
    const kvm::session::RefusedPeer stranger{66, "a2V5", "ab12", "not_granted"};
    request("h1", 11);  // the signal's device is not who the record names
    ASSERT_EQ(f.control_requests.size(), 1U);
    EXPECT_TRUE(f.refused_lately.back().empty());
    f.ctl->handle(ev::ControlRequestDone{"h1", stranger});
    for (const char* sid : {"h2", "h3"}) {
        request(sid, 11);
        f.ctl->handle(ev::ControlRequestDone{sid});
    }
    request("h4", 66);
    using Handed = std::pair<std::string, bool>;
    EXPECT_EQ(f.control_requests, (std::vector<Handed>{{"h1", false}, {"h2", false}, {"h3", false}, {"h4", false}}));
    EXPECT_EQ(f.refused_lately,
              (std::vector<std::vector<kvm::session::RefusedPeer>>{{}, {stranger}, {stranger}, {stranger}}));
    f.ctl->handle(ev::ControlRequestDone{"h4"});
    EXPECT_TRUE(f.denied.empty());

    // A refusal of the same device again replaces it; another device's is kept beside it.
    const kvm::session::RefusedPeer again{66, "b3RoZXI=", "cd34", "key_changed"};
    const kvm::session::RefusedPeer other{77, "", "", "bad_key"};
    request("h5", 1);
    f.ctl->handle(ev::ControlRequestDone{"h5", again});
    request("h6", 1);
    f.ctl->handle(ev::ControlRequestDone{"h6", other});
    request("h7", 1);
    EXPECT_EQ(f.refused_lately.back(), (std::vector<kvm::session::RefusedPeer>{again, other}));
    f.ctl->handle(ev::ControlRequestDone{"h7"});

    f.ctl->handle(ev::GrantChanged{66});
    request("h8", 1);
    EXPECT_EQ(f.refused_lately.back(), (std::vector<kvm::session::RefusedPeer>{other}));
    f.ctl->handle(ev::ControlRequestDone{"h8"});
    f.clock.advance(k_refused_quiet);
    request("h9", 1);
    EXPECT_TRUE(f.refused_lately.back().empty());
    f.ctl->handle(ev::ControlRequestDone{"h9", stranger});
    f.ctl->handle(ev::SignedOut{});
    request("h10", 1);
    EXPECT_TRUE(f.refused_lately.back().empty());
    EXPECT_EQ(f.control_requests.size(), 10U);
}

// A sign-out refuses the control requests still waiting for an answer: an answer that still comes
// opens no session, and the next request is not busy with them.
TEST(KvmServerSignals, ASignOutRefusesTheRequestsInFlight) {
    CtlFixture f;
    f.shared->settings.controllable = true;
    f.ctl->handle(ev::ServerSignal{"KvmSessionRequest", {{"sessionId", "s1"}}});
    ASSERT_EQ(f.control_requests.size(), 1U);
    f.ctl->handle(ev::SignedOut{});
    EXPECT_EQ(f.denied, (std::vector<std::string>{"s1"}));
    f.ctl->handle(ev::ControlRequestDone{"s1"});
    f.open("s1", 2, true);
    EXPECT_TRUE(f.ctl->sessions().empty());
    EXPECT_EQ(f.planes["s1"].size(), 1U);  // closed at once
    EXPECT_EQ(f.finished, (std::vector<std::string>{"s1"}));
    f.ctl->handle(ev::ServerSignal{"KvmSessionRequest", {{"sessionId", "s2"}}});
    ASSERT_EQ(f.control_requests.size(), 2U);
    EXPECT_EQ(f.control_requests[1], (std::pair<std::string, bool>{"s2", false}));
}

TEST(KvmServerSignals, EndedSessionsByReason) {
    struct Case {
        json reason;
        bool notice;
        const char* error;  // kvm:error code, none when not shown
        bool user_stopped;
    } cases[] = {
        {"replaced", false, nullptr, false},  {"user", true, nullptr, true},
        {"emergency", true, nullptr, true},   {"relay_timeout", true, "relay_failed", false},
        {"<b>bad</b>", true, nullptr, false}, {json(), true, nullptr, false},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.open("a", 2, false);
        json payload{{"sessionId", "a"}};
        if (!c.reason.is_null()) payload["reason"] = c.reason;
        f.ctl->handle(ev::ServerSignal{"KvmSessionEnded", payload});
        const std::string label = c.reason.dump();
        EXPECT_TRUE(f.ctl->sessions().empty()) << label;
        EXPECT_TRUE(f.server_ends.empty()) << label;
        EXPECT_EQ(f.sent("a"), (std::vector<in::InputMsg>{in::End{0}})) << label;
        EXPECT_EQ(f.events_named("kvm:notice").size(), c.notice ? 1U : 0U) << label;
        if (c.notice && c.reason == "<b>bad</b>") {
            EXPECT_EQ(f.events_named("kvm:notice")[0].payload["reason"], "error");
        }
        EXPECT_EQ(f.events_named("kvm:error").size(), c.error ? 1U : 0U) << label;
        std::lock_guard lock(f.shared->user_stops.mutex);
        EXPECT_EQ(f.shared->user_stops.table.contains(2), c.user_stopped) << label;
    }
}

TEST(KvmServerSignals, RejectedAndKeyChanged) {
    CtlFixture f;
    f.open("a", 2, false);
    f.open("b", 3, true);
    f.ctl->handle(ev::ServerSignal{"KvmSessionRejected", {{"sessionId", "a"}}});
    EXPECT_FALSE(f.ctl->sessions().contains("a"));
    EXPECT_EQ(f.events_named("kvm:rejected").back().payload["reason"], "denied");
    f.ctl->handle(ev::ServerSignal{"KvmSessionRejected", {{"sessionId", "zzz"}}});
    EXPECT_EQ(f.events_named("kvm:rejected").size(), 1U);

    f.ctl->handle(ev::ServerSignal{"KvmDevicesChanged", {{"deviceId", 3}, {"keyChanged", true}}});
    EXPECT_TRUE(f.ctl->sessions().empty());
    EXPECT_EQ(f.sent("b").back(), in::InputMsg(in::End{5}));
    EXPECT_EQ(f.events_named("kvm:devices-changed").back().payload,
              (json{{"deviceId", 3}, {"keyChanged", true}, {"capsChanged", false}}));
    EXPECT_EQ(f.device_refreshes, 1);
    f.ctl->handle(ev::ServerSignal{"KvmDevicesChanged", {{"keyChanged", true}, {"capsChanged", true}}});
    EXPECT_EQ(f.events_named("kvm:devices-changed").back().payload,
              (json{{"deviceId", nullptr}, {"keyChanged", false}, {"capsChanged", true}}));
}

TEST(KvmServerSignals, ARefusalOfADrivenSessionGivesTheInputBackAndNoneEndsAPeerDrivingThisOne) {
    CtlFixture f;
    f.drive("a", 2);
    ASSERT_TRUE(f.ctl->target());
    f.ctl->handle(ev::ServerSignal{"KvmSessionRejected", {{"sessionId", "a"}}});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_FALSE(f.shared->route.state.target);
    EXPECT_FALSE(f.capture->grabbed);
    EXPECT_EQ(f.capture->calls.back(), "unpark");
    const auto a = f.sent("a");
    ASSERT_GE(a.size(), 2U);
    EXPECT_EQ(a[a.size() - 2], in::InputMsg(in::ReleaseAll{0}));
    EXPECT_EQ(a.back(), in::InputMsg(in::End{0}));
    {
        std::lock_guard lock(f.shared->channel_mutex);
        EXPECT_FALSE(f.shared->channel);
    }

    // This computer is the target of "b": only its own answer or the session's end may close it.
    f.open("b", 3, true);
    f.ctl->handle(ev::ServerSignal{"KvmSessionRejected", {{"sessionId", "b"}}});
    EXPECT_TRUE(f.ctl->sessions().contains("b"));
    EXPECT_TRUE(f.finished.empty());
    EXPECT_TRUE(f.sent("b").empty());
    EXPECT_EQ(f.events_named("kvm:rejected").size(), 1U);
}

TEST(KvmServerSignals, ASessionOpenedUnderTheIdOfAnotherDevicesSessionIsClosedAndTheOtherKept) {
    struct Case {
        std::int64_t device;
        bool controlled;
    } cases[] = {{3, false}, {2, true}, {3, true}};
    for (const auto& c : cases) {
        CtlFixture f;
        f.place_beside({2, 3});
        f.open("a", 2, false);
        f.ctl->handle(ev::HotkeySwitch{2});
        ASSERT_TRUE(f.ctl->target());
        std::vector<PlaneCommand> closed;
        bool finished = false;
        KvmSession s;
        s.id = "a";
        s.device_id = c.device;
        s.controlled = c.controlled;
        s.state = 1;
        s.plane = [&closed](PlaneCommand cmd) {
            closed.push_back(std::move(cmd));
            return true;
        };
        if (c.controlled) s.injector_finish = [&finished] { finished = true; };
        f.ctl->handle(ev::SessionOpened{std::move(s)});
        const std::string label = std::to_string(c.device) + (c.controlled ? " controlled" : "");
        ASSERT_TRUE(f.ctl->sessions().contains("a")) << label;
        EXPECT_EQ(f.ctl->sessions().at("a").device_id, 2) << label;
        EXPECT_FALSE(f.ctl->sessions().at("a").controlled) << label;
        ASSERT_TRUE(f.ctl->target()) << label;
        EXPECT_EQ(f.ctl->target()->device, 2) << label;
        ASSERT_EQ(closed.size(), 1U) << label;
        EXPECT_TRUE(std::holds_alternative<PlaneClose>(closed[0])) << label;
        EXPECT_EQ(finished, c.controlled) << label;
    }
}

}  // namespace server_signal_test
}  // namespace velorn::core::kvm::ctl
