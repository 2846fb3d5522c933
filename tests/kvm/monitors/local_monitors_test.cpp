// The local monitor list: normalisation and ids as a table, the list of a real Xvfb with RandR
// monitors set by xrandr, the display watcher hearing those changes, and the controller following them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/src/kvm/monitors/local_monitors.hpp"
#include "tests/support/ctl_fixture.hpp"
#include "platform/include/screen/display_watch.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"

namespace local_monitors_test {
namespace {

using namespace velorn;
using namespace velorn::core::kvm::monitors;
using namespace std::chrono_literals;

RawMonitor raw(std::string id, std::optional<std::string> name, std::int64_t x, std::int64_t y, std::int64_t w,
               std::int64_t h) {
    return RawMonitor{std::move(id), std::move(name), x, y, w, h, std::nullopt};
}

std::vector<std::string> ids(const std::vector<LocalMonitor>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
}

TEST(LocalMonitors, NormalisationDropsBadSizesAndMirrorsAndSortsLeftToRight) {
    auto list = monitor_list_normalize({raw("a", {}, 0, 0, 1920, 1080), raw("b", {}, -1920, 0, 1920, 1080),
                                        raw("mirror", {}, 0, 0, 1920, 1080), raw("zero", {}, 10, 10, 0, 10),
                                        raw("huge", {}, 20, 20, 100'000, 10), raw("c", {}, 0, -1080, 1920, 1080),
                                        raw("max", {}, 5000, 0, 99'999, 1)});
    std::vector<std::string> order;
    for (const auto& m : list) order.push_back(m.stable_id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a", "max"}));
}

TEST(LocalMonitors, IdsComeFromTheStableIdThenTheNameThenTheSize) {
    const auto list = monitor_list_ids({raw("X-abcdef", {}, 0, 0, 10, 10), raw("X-abcdef", {}, 10, 0, 10, 10),
                                        raw("  ", std::string("\x01 DP-1 "), 20, 0, 10, 10),
                                        raw("", std::string("2"), 30, 0, 10, 10), raw("", {}, 40, 0, 1920, 1080),
                                        raw("", std::string(" \x7f "), 50, 0, 800, 600),
                                        raw("1920x1080", {}, 60, 0, 5, 5)});
    EXPECT_EQ(ids(list), (std::vector<std::string>{"X-abcdef", "X-abcdef#2", "DP-1", "m2", "1920x1080", "800x600",
                                                   "1920x1080#2"}));
}

TEST(LocalMonitors, LabelsLoseControlCharactersAndAreCutTo56Characters) {
    EXPECT_EQ(monitor_label_clean(" \tÄ\x1b[0mB\xc2\x85 "), "Ä[0mB");
    EXPECT_EQ(monitor_label_clean(std::string(60, 'w')), std::string(56, 'w'));
    EXPECT_EQ(monitor_label_clean(std::string(60, 'w') + "é").size(), 56u);
}

TEST(LocalMonitors, JsonLeavesOutScaleAndNameWhenAbsent) {
    LocalMonitor m;
    m.id = "m1";
    m.w = 10;
    m.h = 20;
    EXPECT_EQ(core::kvm::session::kvm_screen_json(m).dump(), R"({"x":0,"y":0,"w":10,"h":20,"id":"m1"})");
    m.scale = 1.25;
    m.name = "DP-1";
    EXPECT_EQ(core::kvm::session::kvm_screen_json(m).dump(), R"({"x":0,"y":0,"w":10,"h":20,"scale":1.25,"name":"DP-1","id":"m1"})");
}

TEST(LocalMonitors, WithoutScreensTheFallbackListIsUsedWithoutStableIds) {
    const auto list = kvm_local_monitors(nullptr, [] {
        RawMonitor m = raw("ignored", std::string("HDMI-1"), 0, 0, 1280, 720);
        m.scale = 0.01;
        return std::vector<RawMonitor>{m};
    });
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "HDMI-1");
    EXPECT_EQ(list[0].scale, 0.1);
    EXPECT_TRUE(kvm_local_monitors(nullptr).empty());
}

// Xvfb of the test's own, with RandR monitors set by xrandr.
class XvfbMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xrandr"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool << " (packages xvfb, x11-xserver-utils)";
        auto xvfb = test::ChildProcess::spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp",
                                               "-screen", "0", "1280x480x24"});
        ASSERT_TRUE(xvfb);
        m_xvfb = std::move(*xvfb);
        auto number = m_xvfb->read_line(30s);
        ASSERT_TRUE(number);
        m_display = ":" + *number;
    }
    void TearDown() override {
        if (m_xvfb) m_xvfb->stop();
    }
    void xrandr(std::initializer_list<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + m_display, "/usr/bin/xrandr"};
        argv.insert(argv.end(), args);
        auto child = test::ChildProcess::spawn(argv);
        ASSERT_TRUE(child);
        ASSERT_TRUE((*child)->wait_exit(30s));
    }

    std::unique_ptr<test::ChildProcess> m_xvfb;
    std::string m_display;
};

TEST_F(XvfbMonitors, TheListFollowsTheServersMonitorsAndTheWatcherHearsChanges) {
    xrandr({"--setmonitor", "right", "640/169x480/127+640+0", "none"});
    xrandr({"--setmonitor", "left", "640/169x480/127+0+0", "screen"});
    auto screens = platform::screen::linux_screen_system(platform::screen::ScreenEnv{"x11", "", m_display});
    const auto list = kvm_local_monitors(screens.get());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].x, 0);
    EXPECT_EQ(list[1].x, 640);
    EXPECT_EQ(list[0].w, 640);
    EXPECT_NE(list[0].id, list[1].id);
    EXPECT_EQ(kvm_local_monitors(screens.get())[0].id, list[0].id);  // the same inputs give the same ids

    ::setenv("DISPLAY", m_display.c_str(), 1);
    std::atomic<int> changes{0};
    ASSERT_TRUE(platform::screen::display_watch_start([&] { changes.fetch_add(1); }));
    EXPECT_EQ(platform::screen::display_watch_start([] {}).error(), "already_watching");
    // A mode change is heard; RandR has no notice of its own for monitors set by --setmonitor.
    xrandr({"--newmode", "m640", "25", "640", "656", "752", "800", "480", "490", "492", "525"});
    xrandr({"--addmode", "screen", "m640"});
    xrandr({"--output", "screen", "--mode", "m640"});
    EXPECT_TRUE(test::core_task::eventually([&] { return changes.load() > 0; }));
}

// The controller's 60 s check over this server's monitors: a change made with xrandr while it runs
// reaches the injection thread of a session that drives this computer and registers it again.
TEST_F(XvfbMonitors, TheControllerFollowsMonitorsChangedWhileItRuns) {
    xrandr({"--setmonitor", "right", "640/169x480/127+640+0", "none"});
    xrandr({"--setmonitor", "left", "640/169x480/127+0+0", "screen"});
    auto screens = platform::screen::linux_screen_system(platform::screen::ScreenEnv{"x11", "", m_display});
    core::kvm::ctl::testing::CtlFixture f;
    f.monitor_source = [&] { return kvm_local_monitors(screens.get()); };
    f.ctl->reconcile();
    f.ctl->handle(core::kvm::ctl::ev::Registered{});
    f.open("in", 5, true);
    const auto minute = [&] {
        f.clock.advance(60s);
        f.ctl->tick_second();
    };
    minute();
    using Rects = std::vector<core::kvm::ctl::PixelRect>;
    ASSERT_FALSE(f.injected_monitors["in"].empty());
    EXPECT_EQ(f.injected_monitors["in"].back(), (Rects{{0, 0, 640, 480}, {640, 0, 640, 480}}));
    EXPECT_EQ(f.registrations, 1);

    xrandr({"--delmonitor", "right"});
    minute();
    EXPECT_EQ(f.injected_monitors["in"].back(), (Rects{{0, 0, 640, 480}}));
    EXPECT_EQ(f.events_named("kvm:monitors").back().payload.size(), 1U);
    EXPECT_EQ(f.registrations, 2);
    minute();  // nothing changed since
    EXPECT_EQ(f.injected_monitors["in"].size(), 2U);
    EXPECT_EQ(f.registrations, 2);
}

}  // namespace
}  // namespace local_monitors_test
