// Devices whose screens a scene window shows: their hotkeys say so instead of switching or viewing,
// no edge leads to them, and a pointer driving one when a scene starts showing it comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace scene_shown_test {

using testing::CtlFixture;
namespace in = kvm::input;

bool edge_to(const CtlFixture& f, std::int64_t device) {
    const auto map = f.shared->route.state.edge_map;
    if (!map) return false;
    return std::ranges::any_of(map->edges, [&](const Edge& e) { return e.target == device; });
}

TEST(KvmSceneShown, HotkeysToADeviceAScreenShowsGiveTheNotice) {
    const struct {
        const char* what;
        bool number;  // the number chord 2 (device 2's place) instead of its own hotkey
        bool remote;  // the layout places device 2 to be viewed
        bool shown;
    } cases[] = {
        {"device hotkey, beside", false, false, true},
        {"device hotkey, to be viewed", false, true, true},
        {"number, beside", true, false, true},
        {"number, to be viewed", true, true, true},
        {"device hotkey, not shown", false, false, false},
        {"number, not shown", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CtlFixture f;
        f.ctl->handle(ev::DevicesFetched{{{{"deviceId", 2}, {"name", "Desk"}}}});
        f.place_beside({2}, c.remote ? std::set<std::int64_t>{2} : std::set<std::int64_t>{});
        if (c.shown) f.scene_shown = {5, 2};
        if (c.number) {
            f.ctl->handle(ev::NumberHotkey{2});
        } else {
            f.ctl->handle(ev::HotkeySwitch{2});
        }
        const auto notices = f.events_named("kvm:notice");
        if (c.shown) {
            ASSERT_EQ(notices.size(), 1U);
            EXPECT_EQ(notices[0].payload,
                      (nlohmann::json{{"code", "scene_shows_device"}, {"deviceId", 2}, {"name", "Desk"}}));
            EXPECT_TRUE(f.connects.empty());
            EXPECT_TRUE(f.events_named("kvm:view-request").empty());
        } else {
            EXPECT_TRUE(notices.empty());
            EXPECT_EQ(f.connects, (std::vector<std::int64_t>{2}));
        }
    }
}

TEST(KvmSceneShown, AScenesChangeDropsTheEdgeAndBringsThePointerBack) {
    CtlFixture f;
    f.drive("a", 3);
    ASSERT_TRUE(f.ctl->target());
    ASSERT_TRUE(edge_to(f, 3));
    f.scenes = {{4, "Ctrl+Alt+Shift+F5"}};
    const auto grabs = f.capture->grab_sets.size();

    f.scene_shown = {3};
    f.ctl->handle(ev::ScenesChanged{});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(f.sent("a").back(), in::InputMsg(in::ReleaseAll{2}));
    EXPECT_FALSE(edge_to(f, 3));
    EXPECT_EQ(f.capture->grab_sets.size(), grabs + 1);  // the scene's hotkey is bound

    f.scene_shown.clear();
    f.ctl->handle(ev::ScenesChanged{});
    EXPECT_TRUE(edge_to(f, 3));
    EXPECT_FALSE(f.ctl->target());
}

TEST(KvmSceneShown, AViewDrivingTheDeviceStaysWhenAScenesChangeShowsIt) {
    CtlFixture f;
    f.ctl->handle(ev::DevicesFetched{{{{"deviceId", 3},
                                       {"screens", {{{"id", "m"}, {"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}}}}}}});
    f.open("a", 3, false);
    f.ctl->handle(ev::OpenView{"m", 3, view::ViewRect{10, 20, 640, 512}, nullptr});
    ASSERT_TRUE(f.ctl->target());
    ASSERT_NE(f.ctl->target()->mode, ControlMode::pointer);
    f.scene_shown = {3};
    f.ctl->handle(ev::ScenesChanged{});
    EXPECT_TRUE(f.ctl->target());
}

}  // namespace scene_shown_test
}  // namespace velorn::core::kvm::ctl
