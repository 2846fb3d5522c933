// Device and number hotkeys that open a view instead of switching (the layout places the device to be
// viewed, or not at all), and scene hotkeys while this computer cannot show a peer's screens.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace hotkey_view_test {

using testing::CtlFixture;
namespace caps = link::caps_registry;
namespace in = kvm::input;

const caps::Cap k_supported = caps::CapSupported{};
const caps::Cap k_disabled = caps::CapDisabled{};
const caps::Cap k_checking = caps::CapChecking{};
const caps::Cap k_denied = caps::CapNeedsPermission{caps::Reason{"portal_denied", {}}, {}};
const caps::Cap k_broken = caps::CapUnsupported{caps::Reason{"view_decode_failed", {}}, std::nullopt};

// This computer drives device 3 over session "a"; the service lists devices 2 and 8 by name.
struct Driving {
    CtlFixture f;
    explicit Driving(std::optional<caps::Cap> view) {
        f.screen_view = std::move(view);
        f.ctl->handle(ev::DevicesFetched{{{{"deviceId", 2}, {"name", "Desk"}}, {{"deviceId", 8}, {"name", "Den"}}}});
        f.open("a", 3, false);
        EXPECT_FALSE(f.ctl->enter_remote(3, in::k_side_none, 0, std::nullopt));
    }
    bool still_driving() const { return f.ctl->target() && f.ctl->target()->device == 3; }
    bool released() { return !f.sent("a").empty() && f.sent("a").back() == in::InputMsg(in::ReleaseAll{2}); }
};

TEST(KvmHotkeyView, ADeviceHotkeyViewsWhatTheLayoutPlacesRemoteOrNotAtAll) {
    enum class Placed { adjacent, remote, absent };
    const struct {
        const char* what;
        Placed placed;
        std::optional<caps::Cap> view;
        const char* want;  // "switch", a view request's presence, or a "view_unavailable" reason
    } cases[] = {
        {"beside this computer", Placed::adjacent, k_supported, "switch"},
        {"placed to be viewed", Placed::remote, k_supported, "remote"},
        {"not placed", Placed::absent, k_supported, "unplaced"},
        {"not placed, no view in this build", Placed::absent, std::nullopt, "switch"},
        {"not placed, view disabled", Placed::absent, k_disabled, "switch"},
        {"to be viewed, view disabled", Placed::remote, k_disabled, "disabled_by_user"},
        {"to be viewed, view checking", Placed::remote, k_checking, "disabled_by_user"},
        {"to be viewed, permission refused", Placed::remote, k_denied, "portal_denied"},
        {"to be viewed, no view in this build", Placed::remote, std::nullopt, "not_in_build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driving d(c.view);
        if (c.placed != Placed::absent) {
            d.f.place_beside({3, 2}, c.placed == Placed::remote ? std::set<std::int64_t>{2} : std::set<std::int64_t>{});
        }
        d.f.ctl->handle(ev::HotkeySwitch{2});
        const std::string want = c.want;
        const auto requests = d.f.events_named("kvm:view-request");
        const auto notices = d.f.events_named("kvm:notice");
        if (want == "switch") {
            ASSERT_EQ(d.f.connect_tasks.size(), 1U);
            EXPECT_EQ(d.f.connect_tasks[0].device, 2);
            EXPECT_TRUE(d.f.connect_tasks[0].enter_when_ready);
            EXPECT_TRUE(requests.empty());
            EXPECT_TRUE(d.still_driving());
        } else if (want == "remote" || want == "unplaced") {
            EXPECT_TRUE(d.f.connects.empty());
            ASSERT_EQ(requests.size(), 1U);
            EXPECT_EQ(requests[0].payload, (nlohmann::json{{"deviceId", 2}, {"name", "Desk"}, {"presence", want},
                                                           {"source", "hotkey"}}));
            EXPECT_EQ(d.f.events_named("link:view").back().payload, (nlohmann::json{{"kind", "open"}, {"deviceId", 2}}));
            EXPECT_EQ(d.f.main_shows, 1);
            EXPECT_FALSE(d.f.ctl->target());  // the driven peer is left first
            EXPECT_TRUE(d.released());
        } else {
            EXPECT_TRUE(d.f.connects.empty());
            EXPECT_TRUE(requests.empty());
            ASSERT_EQ(notices.size(), 1U);
            EXPECT_EQ(notices[0].payload,
                      (nlohmann::json{{"code", "view_unavailable"}, {"deviceId", 2}, {"name", "Desk"}, {"reason", want}}));
            EXPECT_TRUE(d.still_driving());
        }
    }
}

TEST(KvmHotkeyView, ANumberPickingADeviceToBeViewedOpensItsView) {
    Driving d(k_supported);
    d.f.place_beside({2, 4}, {2});  // numbers: 1 this computer, 2 device 2 (viewed), 3 device 4
    d.f.ctl->handle(ev::NumberHotkey{2});
    ASSERT_EQ(d.f.events_named("kvm:view-request").size(), 1U);
    EXPECT_EQ(d.f.events_named("kvm:view-request")[0].payload["presence"], "remote");
    EXPECT_TRUE(d.f.connects.empty());
    d.f.ctl->handle(ev::NumberHotkey{3});
    EXPECT_EQ(d.f.connects, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(d.f.events_named("kvm:view-request").size(), 1U);
}

TEST(KvmHotkeyView, ASceneShowingAPeerNeedsThisComputerAbleToShowScreens) {
    const struct {
        const char* what;
        std::optional<caps::Cap> view;
        bool shows_peer;
        const char* reason;  // none: the scene is applied
    } cases[] = {
        {"view disabled", k_disabled, true, "disabled_by_user"},
        {"view checking", k_checking, true, "disabled_by_user"},
        {"no view in this build", std::nullopt, true, "not_in_build"},
        {"permission refused", k_denied, true, "portal_denied"},
        {"view unsupported", k_broken, true, "view_decode_failed"},
        {"view supported", k_supported, true, nullptr},
        {"a scene showing no peer", k_disabled, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driving d(c.view);
        if (c.shows_peer) d.f.scene_devices = {{4, 8}};
        d.f.ctl->handle(ev::SceneHotkey{4});
        if (c.reason) {
            EXPECT_TRUE(d.f.scenes_applied.empty());
            ASSERT_EQ(d.f.events_named("kvm:notice").size(), 1U);
            EXPECT_EQ(d.f.events_named("kvm:notice")[0].payload,
                      (nlohmann::json{{"code", "view_unavailable"}, {"deviceId", 8}, {"name", "Den"}, {"reason", c.reason}}));
            EXPECT_TRUE(d.still_driving());
        } else {
            EXPECT_EQ(d.f.scenes_applied, (std::vector<std::uint32_t>{4}));
            EXPECT_TRUE(d.f.events_named("kvm:notice").empty());
            EXPECT_FALSE(d.f.ctl->target());
            EXPECT_TRUE(d.released());
        }
    }
}

}  // namespace hotkey_view_test
}  // namespace velorn::core::kvm::ctl
