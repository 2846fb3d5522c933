// The view window's geometry: the peer's screens read from the device list, the pointer's place over
// the window carried onto the shown screen, and the capture router while a view holds the input.

#include "core/src/kvm/ctl/view/geometry.hpp"

#include <gtest/gtest.h>

#include "core/src/kvm/ctl/device_records.hpp"
#include "core/src/kvm/ctl/router.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::kvm::ctl::view {
namespace view_geometry_test {

namespace in = kvm::input;
using nlohmann::json;

TEST(KvmViewGeometry, PointerMapsOntoTheShownScreenOverTheWholeDesktop) {
    const ViewGeometry one{{100, 100, 801, 601}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    // The second of two screens side by side, shown in a window of its own size: the span is wider
    // and taller than the screen, so the positions cover part of 0..65535 only.
    const ViewGeometry second{{0, 0, 1280, 1024}, {1920, 0, 1280, 1024}, {0, 0, 3200, 1080}};
    const ViewGeometry none{{10, 10, 100, 100}, {}, {}};
    const ViewGeometry sliver{{100, 0, 2, 1}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    const ViewGeometry far{{INT32_MIN, INT32_MIN, 32768, 32768}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
    struct Case {
        const char* what;
        const ViewGeometry& g;
        std::int32_t x, y;
        std::uint16_t ax, ay;
    } cases[] = {
        {"top left corner", one, 100, 100, 0, 0},
        {"bottom right corner", one, 900, 700, 65535, 65535},
        {"middle rounds half away from zero", one, 500, 400, 32768, 32768},
        {"left of the window lands on its edge", one, 0, 400, 0, 32768},
        {"far outside lands on the far corner", one, 5000, -5000, 65535, 0},
        {"second screen starts inside the span", second, 0, 0, 39333, 0},
        {"second screen ends at the span's right", second, 1279, 1023, 65535, 62134},
        {"second screen middle", second, 640, 0, 52444, 0},
        {"no known screens go to the origin", none, 60, 60, 0, 0},
        {"a one pixel wide window", sliver, 101, 0, 65535, 0},
        {"window at the 32-bit edge", far, INT32_MAX, INT32_MIN, 65535, 0},
    };
    for (const auto& c : cases) {
        const auto abs = kvm_view_abs(c.g, c.x, c.y);
        EXPECT_EQ(abs.screen, 0) << c.what;
        EXPECT_EQ(abs.x, c.ax) << c.what;
        EXPECT_EQ(abs.y, c.ay) << c.what;
    }
}

TEST(KvmViewGeometry, InsideIsHalfOpenAndCentresTruncate) {
    const ViewRect r{10, 20, 5, 4};
    EXPECT_TRUE(kvm_view_inside(r, 10, 20));
    EXPECT_TRUE(kvm_view_inside(r, 14, 23));
    EXPECT_FALSE(kvm_view_inside(r, 15, 23));
    EXPECT_FALSE(kvm_view_inside(r, 14, 24));
    EXPECT_FALSE(kvm_view_inside(r, 9, 20));
    EXPECT_FALSE(kvm_view_inside({INT32_MAX, 0, 10, 10}, INT32_MIN, 5));
    EXPECT_EQ(kvm_view_centre({1920, 0, 1281, 1023}), (in::Point{2560, 511}));
    EXPECT_EQ(kvm_view_centre({-5, -5, 3, 3}), (in::Point{-4, -4}));
    EXPECT_EQ(kvm_view_centre({}), (in::Point{0, 0}));
    EXPECT_EQ(kvm_view_centre({INT32_MAX, 0, 65535, 1}), (in::Point{INT32_MAX, 0}));
}

TEST(KvmViewGeometry, ScreensComeFromTheDeviceRecord) {
    const std::vector<json> devices = {
        {{"deviceId", "7"}, {"screens", {{{"id", "a"}, {"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}}}}},
        {{"deviceId", 7},
         {"screens",
          {{{"id", "left"}, {"x", -1280}, {"y", 56}, {"w", 1280}, {"h", 1024}},
           {{"id", "main"}, {"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}},
           {{"id", "bad"}, {"x", 0}, {"y", 0}, {"w", 0}, {"h", 1080}},
           {{"id", "float"}, {"x", 0.5}, {"y", 0}, {"w", 10}, {"h", 10}},
           {{"id", "huge"}, {"x", 4294967296LL}, {"y", 0}, {"w", 10}, {"h", 10}}}}},
        {{"deviceId", 8}},
    };
    const ViewRect w{5, 6, 700, 400};
    auto g = kvm_view_geometry(devices, 7, "main", w);
    EXPECT_EQ(g.window, w);
    EXPECT_EQ(g.screen, (ViewRect{0, 0, 1920, 1080}));
    EXPECT_EQ(g.span, (ViewRect{-1280, 0, 3200, 1080}));
    EXPECT_EQ(kvm_view_geometry(devices, 7, "nope", w).screen, (ViewRect{-1280, 56, 1280, 1024}))
        << "first screen";
    EXPECT_EQ(kvm_view_geometry(devices, 7, "bad", w).screen, (ViewRect{-1280, 56, 1280, 1024}))
        << "left out";
    for (std::int64_t device : {8, 9}) {
        g = kvm_view_geometry(devices, device, "main", w);
        EXPECT_EQ(g.screen, ViewRect{}) << device;
        EXPECT_EQ(g.span, ViewRect{}) << device;
        EXPECT_EQ(g.window, w) << device;
    }
    json many = json::array();
    for (int i = 0; i < 40; ++i)
        many.push_back({{"id", std::to_string(i)}, {"x", i * 10}, {"y", 0}, {"w", 10}, {"h", 10}});
    EXPECT_EQ(kvm_record_screens({{"screens", many}}).size(), 16U);
    EXPECT_TRUE(kvm_record_screens(json::array()).empty());
    EXPECT_TRUE(kvm_record_screens({{"screens", "x"}}).empty());
}

TEST(KvmViewGeometry, AViewWindowSendsPointerKeysAndTextOnly) {
    const std::vector<in::InputMsg> sent = {
        in::Rel{1, 1},     in::Abs{0, 5, 6}, in::Button{1, true}, in::Wheel{0, 120},
        in::Key{7, 4, 1},  in::Mods{1, 0},   in::Enter{},         in::Leave{},
        in::ReleaseAll{2}, in::Ping{0},      in::InputState{4},   in::End{1},
        in::TextMsg{},     in::Grants{},     in::Exits{},         in::Unknown{200},
    };
    const std::vector<in::InputMsg> kept = {in::Abs{0, 5, 6}, in::Button{1, true}, in::Wheel{0, 120},
                                            in::Key{7, 4, 1}, in::Mods{1, 0},      in::TextMsg{}};
    EXPECT_EQ(kvm_view_input_keep(sent), kept);
}

// The router with a view holding the input of device 2 in the window (100, 100, 200, 100).
struct ViewRig {
    test::TestClock clock;
    std::shared_ptr<CtlShared> shared = std::make_shared<CtlShared>();
    std::vector<in::InputMsg> sent;
    CaptureRouter router{shared, [](KvmEvent) { return true; }, clock};
    ViewRig() {
        shared->channel = [this](PlaneCommand c) {
            if (const auto* b = std::get_if<PlaneBatch>(&c))
                sent.insert(sent.end(), b->msgs.begin(), b->msgs.end());
            return true;
        };
        shared->route.state.target = 2;
        shared->route.state.view = ViewGeometry{{100, 100, 200, 100}, {0, 0, 1000, 500}, {0, 0, 1000, 500}};
    }
    bool move(std::int32_t x, std::int32_t y) {
        return router.pointer({PointerEvent::Kind::motion, x, y, 1, 1, 0, false});
    }
    bool button(std::uint8_t n, bool down) {
        return router.pointer({PointerEvent::Kind::button, 0, 0, 0, 0, n, down});
    }
    bool wheel(std::int32_t dy) { return router.pointer({PointerEvent::Kind::wheel, 0, 0, 0, dy, 0, false}); }
};

TEST(KvmViewRouter, MotionOverTheWindowGoesAsPositionsAndIsNeverTaken) {
    ViewRig rig;
    EXPECT_FALSE(rig.move(50, 50));
    EXPECT_TRUE(rig.sent.empty()) << "outside the window nothing goes";
    EXPECT_FALSE(rig.shared->route.state.last_input);
    EXPECT_FALSE(rig.move(100, 100));
    EXPECT_FALSE(rig.move(299, 199));
    EXPECT_EQ(rig.sent, (std::vector<in::InputMsg>{in::Abs{0, 0, 0}, in::Abs{0, 65535, 65535}}));
    EXPECT_EQ(rig.shared->route.state.last_input, rig.clock.now());
    EXPECT_TRUE(rig.router.key(4, true)) << "keys go to the target";
    EXPECT_EQ(rig.sent.back(), in::InputMsg(in::Key{7, 4, in::k_key_down}));
}

TEST(KvmViewRouter, ButtonsCountFromWherePressed) {
    struct Step {
        enum { move, press, release, wheel } kind;
        std::int32_t x = 0, y = 0;
        std::uint8_t button = 0;
        bool consumed;
        std::optional<in::InputMsg> sent;
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"pressed outside, released inside: both pass on",
         {{Step::move, 50, 50, 0, false, std::nullopt},
          {Step::press, 0, 0, 1, false, std::nullopt},
          {Step::move, 150, 150, 0, false, in::Abs{0, 16466, 33098}},
          {Step::release, 0, 0, 1, false, std::nullopt}}},
        {"pressed inside, released outside: both forwarded, the drag goes on clamped",
         {{Step::move, 150, 150, 0, false, in::Abs{0, 16466, 33098}},
          {Step::press, 0, 0, 3, true, in::Button{3, true}},
          {Step::move, 900, 10, 0, false, in::Abs{0, 65535, 0}},
          {Step::release, 0, 0, 3, true, in::Button{3, false}}}},
        {"a press before any motion passes on",
         {{Step::press, 0, 0, 1, false, std::nullopt}, {Step::release, 0, 0, 1, false, std::nullopt}}},
        {"button 0 counts as button 1; a button past 8 passes on",
         {{Step::move, 150, 150, 0, false, in::Abs{0, 16466, 33098}},
          {Step::press, 0, 0, 0, true, in::Button{1, true}},
          {Step::release, 0, 0, 1, true, in::Button{1, false}},
          {Step::press, 0, 0, 9, false, std::nullopt},
          {Step::release, 0, 0, 9, false, std::nullopt}}},
        {"the wheel only over the window, saturated to 16 bits",
         {{Step::wheel, 0, 0, 0, false, std::nullopt},
          {Step::move, 150, 150, 0, false, in::Abs{0, 16466, 33098}},
          {Step::wheel, 0, 100000, 0, true, in::Wheel{0, INT16_MAX}},
          {Step::move, 10, 10, 0, false, std::nullopt},
          {Step::wheel, 0, 120, 0, false, std::nullopt}}},
    };
    for (const auto& c : cases) {
        ViewRig rig;
        for (const auto& s : c.steps) {
            const std::size_t before = rig.sent.size();
            bool consumed = false;
            switch (s.kind) {
                case Step::move:
                    consumed = rig.move(s.x, s.y);
                    break;
                case Step::press:
                    consumed = rig.button(s.button, true);
                    break;
                case Step::release:
                    consumed = rig.button(s.button, false);
                    break;
                case Step::wheel:
                    consumed = rig.wheel(s.y);
                    break;
            }
            EXPECT_EQ(consumed, s.consumed) << c.what;
            if (s.sent) {
                ASSERT_EQ(rig.sent.size(), before + 1) << c.what;
                EXPECT_EQ(rig.sent.back(), *s.sent) << c.what;
            } else {
                EXPECT_EQ(rig.sent.size(), before) << c.what;
            }
        }
    }
}

TEST(KvmViewRouter, TheEmergencyStopEndsTheViewCapture) {
    ViewRig rig;
    rig.move(150, 150);
    rig.button(1, true);
    for (std::uint16_t k : {224, 226, 225}) rig.router.key(k, true);
    EXPECT_TRUE(rig.router.key(k_usage_f12, true));
    const auto& r = rig.shared->route.state;
    EXPECT_FALSE(r.view);
    EXPECT_EQ(r.view_buttons, 0);
    EXPECT_FALSE(r.target);
    const std::size_t before = rig.sent.size();
    EXPECT_FALSE(rig.button(1, false)) << "the release stays here";
    EXPECT_FALSE(rig.move(160, 160));
    EXPECT_EQ(rig.sent.size(), before);
}

}  // namespace view_geometry_test
}  // namespace velorn::core::kvm::ctl::view
