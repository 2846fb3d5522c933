#include <gtest/gtest.h>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace reconcile_test {

using namespace std::chrono_literals;
using testing::CtlFixture;
namespace in = kvm::input;

TEST(KvmReconcile, CaptureFollowsTheSettingsAndRetriesAfterThirtySeconds) {
    CtlFixture f;
    f.shared->capture = nullptr;
    f.watch_refusal = "BadAccess";
    f.ctl->reconcile();
    EXPECT_EQ(f.events_named("kvm:error").size(), 1U);
    f.watch_refusal.reset();
    f.clock.advance(30s);
    f.ctl->reconcile();
    EXPECT_EQ(f.captures_started, 0);
    f.clock.advance(1ms);
    f.ctl->reconcile();
    EXPECT_EQ(f.captures_started, 1);
    EXPECT_TRUE(f.shared->capture_ref());

    f.shared->settings.enabled = false;
    f.ctl->reconcile();
    EXPECT_FALSE(f.shared->capture_ref());
}

TEST(KvmReconcile, ARegistrationThatNeverReportsIsAskedAgainAfterAMinute) {
    CtlFixture f;
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 1);
    f.clock.advance(60s);
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 1);  // still under way
    f.clock.advance(1ms);
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 2);
}

TEST(KvmReconcile, ASignInRegistersAtTheNextReconciliationWithoutTheRetryWait) {
    CtlFixture f;
    f.registration_ready = false;  // nobody signed in yet, or the identity key still loading
    f.ctl->reconcile();
    f.clock.advance(1s);
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 2);  // asked each time, nothing stamped
    EXPECT_FALSE(f.ctl->last_error());
    f.registration_ready = true;
    f.clock.advance(1s);
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 3);
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 3);  // this one is under way
    f.ctl->handle(ev::Registered{});
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 3);  // and current
}

TEST(KvmReconcile, RegistrationIsAskedAgainOnlyAfterTwentySeconds) {
    CtlFixture f;
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 1);
    f.ctl->handle(ev::Registered{"network"});
    EXPECT_EQ(f.ctl->last_error(), "network");
    f.clock.advance(20s);
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 1);
    f.clock.advance(1ms);
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 2);
    f.ctl->handle(ev::Registered{});
    f.clock.advance(60s);
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 2);
    EXPECT_FALSE(f.ctl->last_error());
}

// A settings change while a registration runs marks it for another without forgetting when it began:
// one that never reports is still taken as lost after a minute, and one that fails waits its 20 s.
TEST(KvmReconcile, ASettingsChangeDuringARegistrationKeepsItsStart) {
    for (const bool reports : {false, true}) {
        SCOPED_TRACE(reports);
        CtlFixture f;
        f.ctl->reconcile();
        ASSERT_EQ(f.registrations, 1);
        f.clock.advance(5s);
        f.ctl->handle(ev::Refresh{});
        EXPECT_EQ(f.registrations, 1);
        if (reports) {
            f.ctl->handle(ev::Registered{"network"});
            f.ctl->reconcile();
            EXPECT_EQ(f.registrations, 1);
            f.clock.advance(15s + 1ms);
        } else {
            f.clock.advance(55s + 1ms);
        }
        f.ctl->reconcile();
        EXPECT_EQ(f.registrations, 2);
    }
}

TEST(KvmReconcile, SharingTurnedOffIsRegisteredOnceThenNoMore) {
    // Turned off after the registration reported, or while it still ran (what it sent may be listed).
    for (const bool during : {false, true}) {
        CtlFixture f;
        f.ctl->reconcile();
        if (!during) f.ctl->handle(ev::Registered{});
        EXPECT_EQ(f.shared->settings.published, !during) << during;
        f.shared->settings.enabled = false;
        f.shared->settings.controllable = false;
        f.ctl->handle(ev::Refresh{});
        if (during) {
            EXPECT_EQ(f.registrations, 1);
            f.ctl->handle(ev::Registered{});
            EXPECT_TRUE(f.shared->settings.published);
            f.ctl->reconcile();
        }
        EXPECT_EQ(f.registrations, 2) << during;
        f.ctl->handle(ev::Registered{});
        EXPECT_FALSE(f.shared->settings.published) << during;
        f.clock.advance(21s);
        f.ctl->handle(ev::Refresh{});
        EXPECT_EQ(f.registrations, 2) << during;
    }
}

TEST(KvmReconcile, AFailedRegistrationLeavesPublishedAlone) {
    CtlFixture f;
    f.ctl->reconcile();
    f.ctl->handle(ev::Registered{"network"});
    EXPECT_FALSE(f.shared->settings.published);
}

TEST(KvmReconcile, ControllableChangedByTheGrantsIsRegisteredAgain) {
    for (const bool during : {false, true}) {
        CtlFixture f;
        f.ctl->reconcile();
        if (!during) f.ctl->handle(ev::Registered{});
        f.clock.advance(21s);
        f.controllable_change = false;  // the last input grant was revoked; sharing stays on
        f.ctl->reconcile();
        if (during) {
            EXPECT_EQ(f.registrations, 1);
            f.ctl->handle(ev::Registered{});
            f.ctl->reconcile();
        }
        EXPECT_EQ(f.registrations, 2) << during;
        EXPECT_FALSE(f.shared->settings.controllable);
    }
}

TEST(KvmGrants, ARevokedGrantEndsOnlyThatDevicesSessions) {
    CtlFixture f;
    f.open("a", 2, false);
    f.open("b", 3, true);
    f.open("c", 4, true);
    f.revoked = {3, 4};
    f.ctl->handle(ev::GrantChanged{3});
    EXPECT_FALSE(f.ctl->sessions().contains("b"));
    EXPECT_TRUE(f.ctl->sessions().contains("c"));
    EXPECT_EQ(f.sent("b").back(), in::InputMsg(in::End{5}));
    EXPECT_EQ(f.audits.front().event, "revoked");
    EXPECT_EQ(f.audits.front().role, "target");
    f.ctl->handle(ev::GrantChanged{0});
    EXPECT_FALSE(f.ctl->sessions().contains("c"));
    EXPECT_TRUE(f.ctl->sessions().contains("a"));
}

TEST(KvmRelease, TheTargetIsReleasedAfterIdleMinutes) {
    CtlFixture f;
    f.place_beside({2});
    f.shared->settings.idle_release_min = 1;
    f.open("a", 2, false);
    f.ctl->handle(ev::HotkeySwitch{2});  // entering counts as input
    f.clock.advance(60s);
    f.ctl->tick_second();
    EXPECT_TRUE(f.ctl->target());  // exactly a minute is not more
    f.clock.advance(1ns);
    f.ctl->tick_second();
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.events_named("kvm:notice").back().payload,
              (nlohmann::json{{"code", "idle_released"}, {"min", 1}}));
    EXPECT_EQ(f.sent("a").back(), in::InputMsg(in::ReleaseAll{0}));
}

TEST(KvmRelease, SessionTimeOuts) {
    struct Case {
        const char* name;
        std::function<void(CtlFixture&)> setup;
        std::chrono::seconds wait;
        bool ends;
        const char* reason;
        std::optional<std::uint8_t> code;  // told to the peer
    } cases[] = {
        {"ready an hour", [](CtlFixture&) {}, 3600s, false, nullptr, std::nullopt},
        {"ready over an hour", [](CtlFixture&) {}, 3601s, true, "idle", 2},
        {"lost 30 s", [](CtlFixture& f) { f.ctl->handle(ev::SessionLost{"a"}); }, 30s, false, nullptr,
         std::nullopt},
        {"lost 31 s", [](CtlFixture& f) { f.ctl->handle(ev::SessionLost{"a"}); }, 31s, true, "peer_gone", 3},
        {"not established 61 s",
         [](CtlFixture& f) {
             KvmSession s = f.ctl->sessions().at("a");
             s.established = false;
             s.state = 1;
             f.ctl->handle(ev::SessionOpened{std::move(s)});
         },
         61s, true, "timeout", 0},
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.open("a", 2, false);
        c.setup(f);
        f.clock.advance(c.wait);
        f.ctl->tick_second();
        EXPECT_EQ(!f.ctl->sessions().contains("a"), c.ends) << c.name;
        if (!c.ends) continue;
        EXPECT_EQ(f.events_named("kvm:notice").back().payload["reason"], c.reason) << c.name;
        EXPECT_EQ(f.sent("a").back(), in::InputMsg(in::End{*c.code})) << c.name;
    }
}

}  // namespace reconcile_test
}  // namespace velorn::core::kvm::ctl
