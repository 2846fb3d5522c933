// This computer's monitors as the controller follows them: the comparison, the 60 s check and the
// settled display change, and what a change reaches (edges, injection threads, the front end, the
// registration).

#include <gtest/gtest.h>

#include "core/src/kvm/ctl/monitors.hpp"
#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace monitor_check_test {

using namespace std::chrono_literals;
using testing::CtlFixture;

kvm::session::ScreenDto mon(std::string id, std::int32_t x, std::int32_t w, std::optional<double> scale = std::nullopt) {
    kvm::session::ScreenDto m;
    m.id = std::move(id);
    m.x = x;
    m.w = w;
    m.h = 1000;
    m.scale = scale;
    return m;
}

// Ticks one second at a time through `seconds` (the loop's 1 s tick).
void tick_for(CtlFixture& f, int seconds) {
    for (int i = 0; i < seconds; ++i) {
        f.clock.advance(1s);
        f.ctl->tick_second();
    }
}

// The first registration is answered, so later ones come only from the monitors.
CtlFixture& registered(CtlFixture& f) {
    f.ctl->reconcile();
    f.ctl->handle(ev::Registered{});
    return f;
}

TEST(KvmMonitors, OnlyTheSetOfMonitorsAndTheirWholeScaleCount) {
    struct Case {
        const char* name;
        std::vector<kvm::session::ScreenDto> a, b;
        bool same;
    } cases[] = {
        {"reordered", {mon("a", 0, 10), mon("b", 10, 10)}, {mon("b", 10, 10), mon("a", 0, 10)}, true},
        {"scale 1.25 to 1.5", {mon("a", 0, 10, 1.25)}, {mon("a", 0, 10, 1.5)}, false},
        {"scale 1.004 is 100 %", {mon("a", 0, 10, 1.004)}, {mon("a", 0, 10, 1.0)}, true},
        {"no scale is 100 %", {mon("a", 0, 10)}, {mon("a", 0, 10, 1.0)}, true},
        {"a scale that is no number is 0 %", {mon("a", 0, 10, std::nan(""))}, {mon("a", 0, 10, 1.0)}, false},
        {"another id", {mon("a", 0, 10)}, {mon("a#2", 0, 10)}, false},
        {"one more", {mon("a", 0, 10)}, {mon("a", 0, 10), mon("a", 0, 10)}, false},
        {"both empty", {}, {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvm_monitors_normalize(c.a) == kvm_monitors_normalize(c.b), c.same) << c.name;
}

TEST(KvmMonitors, TheCheckRunsEverySixtySecondsWhileSharingAndRegistersOnlyAChange) {
    CtlFixture f;
    registered(f);
    f.open("in", 5, true);  // a peer drives this computer: its injection thread hears the monitors
    f.monitors = {mon("a", 0, 1000)};
    tick_for(f, 59);
    EXPECT_EQ(f.monitor_reads, 0);
    tick_for(f, 1);  // 60 s after the start
    EXPECT_EQ(f.monitor_reads, 1);
    // The first list counts as a change: told and handed on, but not registered again.
    EXPECT_EQ(f.events_named("kvm:monitors").size(), 1U);
    EXPECT_EQ(f.injected_monitors["in"], (std::vector<std::vector<PixelRect>>{{{0, 0, 1000, 1000}}}));
    EXPECT_EQ(f.registrations, 1);
    tick_for(f, 1);
    EXPECT_EQ(f.monitor_reads, 1);

    tick_for(f, 59);  // the same monitors: read, nothing follows
    EXPECT_EQ(f.monitor_reads, 2);
    EXPECT_EQ(f.events_named("kvm:monitors").size(), 1U);
    EXPECT_EQ(f.registrations, 1);

    f.monitors = {mon("b", 1000, 800), mon("a", 0, 1000)};
    tick_for(f, 60);
    EXPECT_EQ(f.monitor_reads, 3);
    EXPECT_EQ(f.registrations, 2);  // at once, whatever the 20 s spacing says
    ASSERT_EQ(f.events_named("kvm:monitors").size(), 2U);
    EXPECT_EQ(f.events_named("kvm:monitors").back().payload,
              nlohmann::json::parse(R"([{"x":1000,"y":0,"w":800,"h":1000,"id":"b"},
                                        {"x":0,"y":0,"w":1000,"h":1000,"id":"a"}])"));
    // The rectangles in the order the system listed them.
    EXPECT_EQ(f.injected_monitors["in"].back(), (std::vector<PixelRect>{{1000, 0, 800, 1000}, {0, 0, 1000, 1000}}));
}

TEST(KvmMonitors, WithoutSharingOnlyASettledDisplayChangeReadsThemAndNothingRegisters) {
    CtlFixture f;
    f.shared->settings.enabled = false;
    f.shared->settings.controllable = false;
    f.monitors = {mon("a", 0, 1000)};
    tick_for(f, 120);
    EXPECT_EQ(f.monitor_reads, 0);
    f.ctl->handle(ev::MonitorsQuery{false, nullptr});  // the first list
    const int registrations = f.registrations;
    // Three changes in a row: one read, 1.5 s after the last.
    f.monitors = {mon("a", 0, 1280)};
    for (int i = 0; i < 3; ++i) {
        f.ctl->handle(ev::DisplayChanged{});
        f.clock.advance(1s);
        f.ctl->tick_second();
    }
    EXPECT_EQ(f.monitor_reads, 1);
    f.clock.advance(499ms);
    f.ctl->tick_second();
    EXPECT_EQ(f.monitor_reads, 1);
    f.clock.advance(1ms);
    f.ctl->tick_second();
    EXPECT_EQ(f.monitor_reads, 2);
    EXPECT_EQ(f.events_named("kvm:monitors").size(), 2U);  // the front end hears it all the same
    EXPECT_EQ(f.registrations, registrations);
    tick_for(f, 5);
    EXPECT_EQ(f.monitor_reads, 2);
}

TEST(KvmMonitors, AChangeDuringARegistrationMarksItForAnotherOne) {
    CtlFixture f;
    f.monitors = {mon("a", 0, 1000)};
    f.ctl->handle(ev::MonitorsQuery{false, nullptr});
    f.ctl->reconcile();  // a registration starts and runs
    ASSERT_EQ(f.registrations, 1);
    f.monitors = {mon("a", 0, 1280)};
    f.ctl->handle(ev::MonitorsQuery{false, nullptr});
    EXPECT_EQ(f.registrations, 1);
    EXPECT_TRUE(f.ctl->registration_was_reset());
    f.ctl->handle(ev::Registered{});  // it carried the old screens
    EXPECT_FALSE(f.ctl->registration_was_reset());
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 2);
    f.ctl->handle(ev::Registered{});
    f.clock.advance(30s);
    f.ctl->reconcile();
    EXPECT_EQ(f.registrations, 2);  // now current
}

TEST(KvmMonitors, ARefreshTreatsTheSameMonitorsAsChangedAndAnswersTheList) {
    CtlFixture f;
    registered(f);
    f.open("in", 5, true);
    f.monitors = {mon("a", 0, 1000)};
    f.ctl->handle(ev::MonitorsQuery{false, nullptr});
    {
        std::lock_guard lock(f.shared->devices_mutex);
        f.shared->device_list = {nlohmann::json{{"deviceId", 2}}};
    }
    const auto emitted = f.events_named("kvm:monitors").size();
    std::optional<std::vector<kvm::session::ScreenDto>> answer;
    f.ctl->handle(ev::MonitorsQuery{true, [&](std::vector<kvm::session::ScreenDto> l) { answer = std::move(l); }});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 1U);
    EXPECT_EQ((*answer)[0].id, "a");
    EXPECT_TRUE(f.shared->device_list.empty());  // fetched afresh
    EXPECT_EQ(f.device_refreshes, 1);
    EXPECT_EQ(f.events_named("kvm:monitors").size(), emitted + 1);
    EXPECT_EQ(f.injected_monitors["in"].size(), 2U);
    EXPECT_EQ(f.registrations, 2);
}

TEST(KvmMonitors, AnEmptyListIsAListAndAnEndedInjectionThreadIsNoFault) {
    CtlFixture f;
    f.open("in", 5, true);
    f.monitors = {mon("a", 0, 1000)};
    f.ctl->handle(ev::MonitorsQuery{false, nullptr});
    f.monitors.clear();
    f.ctl->handle(ev::MonitorsQuery{false, nullptr});
    EXPECT_EQ(f.events_named("kvm:monitors").back().payload, nlohmann::json::array());
    EXPECT_EQ(f.injected_monitors["in"].back(), std::vector<PixelRect>{});
    ASSERT_TRUE(f.ctl->known_monitors());
    EXPECT_TRUE(f.ctl->known_monitors()->empty());
}

TEST(KvmMonitors, TheEdgesLieOnTheMonitorsReadAndTheRouterNumbersThemAlike) {
    CtlFixture f;
    f.open("out", 2, false);
    nlohmann::ordered_json doc = {{"version", 1},
                                  {"layout",
                                   {{"devices",
                                     {{"1", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 50}}},
                                      {"2", {{"x", 100}, {"y", 0}, {"w", 100}, {"h", 50}}}}}}}};
    f.ctl->handle(ev::DevicesFetched{{nlohmann::json{
        {"deviceId", 2}, {"screens", {{{"id", "0"}, {"x", 0}, {"y", 0}, {"w", 1000}, {"h", 500}}}}}}});
    f.ctl->handle(ev::LayoutChanged{doc});
    // Before the first read the desktop's bounds stand in (the fixture's capture reports 1000x1000).
    f.monitors = {mon("left", 0, 1000), mon("right", 1000, 1000)};
    f.ctl->handle(ev::MonitorsQuery{false, nullptr});
    EXPECT_EQ(f.shared->route.state.local_monitors,
              (std::vector<PixelRect>{{0, 0, 1000, 1000}, {1000, 0, 1000, 1000}}));
    ASSERT_FALSE(f.capture->zone_sets.empty());
    EXPECT_EQ(f.capture->zone_sets.back(), (std::vector<CaptureZone>{{1999, 0, 1, 1000, 1}}));
    // The router's screen 1 is the edge map's screen 1: a push there crosses.
    const auto map = f.shared->route.state.edge_map;
    ASSERT_TRUE(map);
    EXPECT_TRUE(kvm_edge_cross(*map, 1, 1, 1999, 500));
    EXPECT_FALSE(kvm_edge_cross(*map, 0, 1, 999, 500));
}

}  // namespace monitor_check_test
}  // namespace velorn::core::kvm::ctl
