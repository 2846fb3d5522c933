#include "core/src/kvm/ctl/router.hpp"

#include <gtest/gtest.h>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace router_test {

using namespace std::chrono_literals;
namespace in = kvm::input;

constexpr std::uint16_t k_ctrl = 224, k_shift = 225, k_alt = 226, k_meta = 227, k_key_a = 4, k_key_1 = 30;

struct RouterRig {
    test::TestClock clock;
    std::shared_ptr<CtlShared> shared = std::make_shared<CtlShared>();
    std::vector<PlaneCommand> sent;
    std::vector<KvmEvent> posted;
    CaptureRouter router{shared,
                         [this](KvmEvent e) {
                             posted.push_back(std::move(e));
                             return true;
                         },
                         clock};

    void drive() {
        shared->channel = [this](PlaneCommand c) {
            sent.push_back(std::move(c));
            return true;
        };
        shared->route.state.target = 2;
    }
    std::vector<in::InputMsg> msgs() const {
        std::vector<in::InputMsg> out;
        for (const auto& c : sent) {
            if (const auto* b = std::get_if<PlaneBatch>(&c))
                out.insert(out.end(), b->msgs.begin(), b->msgs.end());
            if (const auto* cl = std::get_if<PlaneClose>(&c)) out.push_back(in::End{cl->code});
        }
        return out;
    }
    template <class T>
    std::size_t count_posted() const {
        return static_cast<std::size_t>(std::count_if(
            posted.begin(), posted.end(), [](const KvmEvent& e) { return std::holds_alternative<T>(e); }));
    }
};

TEST(KvmRouter, TheChordWhileDrivingStopsThePeerAndSwallowsTheHeldKeys) {
    RouterRig rig;
    rig.drive();
    for (auto k : {k_ctrl, k_alt, k_shift}) EXPECT_TRUE(rig.router.key(k, true));
    EXPECT_TRUE(rig.router.key(k_usage_f12, true));
    EXPECT_EQ(rig.count_posted<ev::EmergencyChord>(), 1U);
    EXPECT_FALSE(rig.router.is_remote());
    const auto m = rig.msgs();
    ASSERT_GE(m.size(), 5U);
    EXPECT_EQ(m[m.size() - 2], in::InputMsg(in::ReleaseAll{1}));
    EXPECT_EQ(m.back(), in::InputMsg(in::End{1}));
    const std::size_t before = rig.sent.size();
    // The releases reach neither side.
    for (auto k : {k_usage_f12, k_ctrl, k_alt, k_shift}) EXPECT_TRUE(rig.router.key(k, false));
    EXPECT_EQ(rig.sent.size(), before);
    EXPECT_EQ(rig.shared->route.state.paused_until, rig.clock.now() + 30s);
    // Keys pressed after that are local again.
    EXPECT_FALSE(rig.router.key(k_key_a, true));
    EXPECT_FALSE(rig.router.key(k_key_a, false));
}

TEST(KvmRouter, TheChordNeedsCtrlAltShiftAndIgnoresMeta) {
    struct Case {
        std::vector<std::uint16_t> held;
        bool stops;
    } cases[] = {
        {{k_ctrl, k_alt, k_shift}, true}, {{k_ctrl, k_alt, k_shift, k_meta}, true}, {{k_ctrl, k_alt}, false}};
    for (const auto& c : cases) {
        RouterRig rig;
        for (auto k : c.held) rig.router.key(k, true);
        EXPECT_EQ(rig.router.key(k_usage_f12, true), c.stops);
        EXPECT_EQ(rig.count_posted<ev::EmergencyChord>(), c.stops ? 1U : 0U);
    }
}

TEST(KvmRouter, BindingsNeedTheExactMaskAndNeverFireOnAModifier) {
    RouterRig rig;
    rig.shared->route.state.bindings = {{k_key_1, 3, 7}, {k_shift, 3, 8}};
    rig.router.key(k_ctrl, true);
    rig.router.key(k_alt, true);
    EXPECT_FALSE(rig.router.key(k_shift, true));  // a modifier never fires
    EXPECT_FALSE(rig.router.key(k_key_1, true));  // Ctrl+Alt+Shift is not Ctrl+Alt
    rig.router.key(k_key_1, false);
    rig.router.key(k_shift, false);
    EXPECT_TRUE(rig.router.key(k_key_1, true));
    ASSERT_EQ(rig.count_posted<ev::HotkeySwitch>(), 1U);
    EXPECT_EQ(std::get<ev::HotkeySwitch>(rig.posted.back()).device, 7);
    EXPECT_TRUE(rig.router.key(k_key_1, false));  // its release is swallowed too
}

TEST(KvmRouter, KeysAreReleasedWhereTheyWentDown) {
    RouterRig rig;
    EXPECT_FALSE(rig.router.key(k_key_a, true));  // local
    rig.drive();
    EXPECT_FALSE(rig.router.key(k_key_a, false));  // released locally, not forwarded
    EXPECT_TRUE(rig.msgs().empty());
    EXPECT_TRUE(rig.router.key(40, false));  // no route while driving: consumed
    EXPECT_TRUE(rig.router.key(k_key_a, true));
    EXPECT_TRUE(rig.router.key(k_key_a, true));  // auto-repeat
    EXPECT_TRUE(rig.router.key(k_key_a, false));
    EXPECT_EQ(rig.msgs(), (std::vector<in::InputMsg>{in::Key{7, k_key_a, 1}, in::Key{7, k_key_a, 3},
                                                     in::Key{7, k_key_a, 0}}));
    RouterRig local;
    EXPECT_FALSE(local.router.key(40, false));  // no route, no target: passes on
}

TEST(KvmRouter, PointerWhileDriving) {
    RouterRig rig;
    rig.drive();
    EXPECT_TRUE(rig.router.pointer({PointerEvent::Kind::motion, 5, 5, 0, 0}));
    EXPECT_TRUE(rig.msgs().empty());
    EXPECT_TRUE(rig.router.pointer({PointerEvent::Kind::motion, 5, 5, 3, -2}));
    EXPECT_TRUE(rig.router.pointer({PointerEvent::Kind::wheel, 0, 0, 0, 100000}));
    EXPECT_TRUE(rig.router.pointer({PointerEvent::Kind::button, 0, 0, 0, 0, 1, true}));
    EXPECT_EQ(rig.msgs(),
              (std::vector<in::InputMsg>{in::Rel{3, -2}, in::Wheel{0, 32767}, in::Button{1, true}}));
}

// This computer 1 (one 1000x1000 screen) with device 2 to its right.
void place(RouterRig& rig, std::chrono::milliseconds delay, std::int32_t dead) {
    LayoutTable t{{"1", DeviceLayout{0, 0, 100, 100, {}, false, false}},
                  {"2", DeviceLayout{100, 0, 100, 100, {}, false, false}}};
    auto map = kvm_edges_build(t, 1, {{"0", 0, 0, 1000, 1000}}, {{2, {{"0", 0, 0, 1000, 1000}}}},
                               [](std::int64_t) { return true; });
    auto& r = rig.shared->route.state;
    r.edge_map = std::make_shared<EdgeMap>(std::move(map));
    r.desktop_bounds = {0, 0, 1000, 1000};
    r.edge_delay = delay;
    r.corner_dead_px = dead;
}

TEST(KvmRouter, EdgeDelayAndDeadCorners) {
    const PointerEvent push{PointerEvent::Kind::motion, 999, 500, 5, 0};
    {
        RouterRig rig;
        place(rig, 0ms, 0);
        EXPECT_FALSE(rig.router.pointer(push));  // the motion itself always passes on
        ASSERT_EQ(rig.count_posted<ev::EdgeCross>(), 1U);
        const auto cross = std::get<ev::EdgeCross>(rig.posted.back());
        EXPECT_EQ(cross.side, 1);
        EXPECT_EQ(cross.y, 500);
    }
    {
        RouterRig rig;
        place(rig, 250ms, 0);
        rig.router.pointer(push);
        rig.clock.advance(249ms);
        rig.router.pointer(push);
        EXPECT_EQ(rig.count_posted<ev::EdgeCross>(), 0U);
        rig.router.pointer({PointerEvent::Kind::motion, 999, 0, 0, -5});  // another side restarts the wait
        rig.clock.advance(1ms);
        rig.router.pointer(push);
        EXPECT_EQ(rig.count_posted<ev::EdgeCross>(), 0U);
        rig.clock.advance(250ms);
        rig.router.pointer(push);
        EXPECT_EQ(rig.count_posted<ev::EdgeCross>(), 1U);
    }
    {
        RouterRig rig;
        place(rig, 0ms, 10);
        rig.router.pointer({PointerEvent::Kind::motion, 999, 9, 5, 0});
        rig.router.pointer({PointerEvent::Kind::motion, 999, 990, 5, 0});
        EXPECT_EQ(rig.count_posted<ev::EdgeCross>(), 0U);
        rig.router.pointer({PointerEvent::Kind::motion, 999, 10, 5, 0});
        EXPECT_EQ(rig.count_posted<ev::EdgeCross>(), 1U);
    }
    {
        RouterRig rig;
        place(rig, 0ms, 0);
        rig.shared->route.state.paused_until = rig.clock.now() + 30s;
        rig.router.pointer(push);
        rig.shared->route.state.paused_until.reset();
        rig.shared->route.state.edge_switch = false;
        rig.router.pointer(push);
        EXPECT_EQ(rig.count_posted<ev::EdgeCross>(), 0U);
    }
}

TEST(KvmRouter, PushesWhileACrossingWaitsAddNone) {
    RouterRig rig;
    place(rig, 0ms, 0);
    const PointerEvent push{PointerEvent::Kind::motion, 999, 500, 5, 0};
    for (int i = 0; i < 1000; ++i) rig.router.pointer(push);
    EXPECT_EQ(rig.count_posted<ev::EdgeCross>(), 1U);
    // Once the controller took it, the next push counts again.
    rig.shared->route.state.cross_posted = false;
    rig.router.pointer(push);
    EXPECT_EQ(rig.count_posted<ev::EdgeCross>(), 2U);
}

TEST(KvmRouter, BoundsAndErrorsArePosted) {
    RouterRig rig;
    rig.router.bounds({0, 0, 800, 600});
    rig.router.error("hook_dead");
    EXPECT_EQ(rig.shared->route.state.desktop_bounds, (DesktopRect{0, 0, 800, 600}));
    EXPECT_EQ(rig.count_posted<ev::DesktopBoundsChanged>(), 1U);
    EXPECT_EQ(std::get<ev::CaptureError>(rig.posted.back()).text, "hook_dead");
}

}  // namespace router_test
}  // namespace velorn::core::kvm::ctl
