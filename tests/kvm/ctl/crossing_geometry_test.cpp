// Where a crossing lands: a point off every screen onto the nearest one, the way back onto this
// computer's border, and which exit points count as leaving over a side.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/src/kvm/ctl/controller.hpp"
#include "core/src/kvm/ctl/crossing.hpp"
#include "core/src/kvm/ctl/edge_map.hpp"
#include "core/src/kvm/inject/edge_geometry.hpp"

namespace velorn::core::kvm::ctl {
namespace crossing_geometry_test {

namespace in = kvm::input;

TEST(KvmCrossingGeometry, APointOffEveryScreenMovesOntoTheNearestOne) {
    const std::vector<PixelRect> two = {{0, 0, 500, 1000}, {600, 200, 400, 400}};
    const struct {
        const char* what;
        std::vector<PixelRect> screens;
        in::Point p, want;
    } cases[] = {
        {"on a screen", two, {700, 300}, {700, 300}},
        {"past the right one", two, {1500, 900}, {999, 599}},
        {"in the gap, nearer the right one", two, {590, 300}, {600, 300}},
        {"in the gap, nearer the left one", two, {520, 300}, {499, 300}},
        {"above everything", two, {100, -50}, {100, 0}},
        {"no screens", {}, {-5, -5}, {-5, -5}},
        {"only a screen without an area", {{0, 0, 0, 0}}, {-5, -5}, {-5, -5}},
        {"across the whole range", {{INT32_MAX - 9, INT32_MAX - 9, 10, 10}, {INT32_MIN, 0, 10, 10}},
         {INT32_MIN, INT32_MIN}, {INT32_MIN, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kvm_point_on_screens(c.p, c.screens), c.want);
    }
}

// This computer (1000x1000 in a 100x100 box) with device 2's screens in the box to its right.
EdgeMap map_with(const std::vector<DeviceScreen>& screens) {
    LayoutTable table;
    table["1"] = DeviceLayout{0, 0, 100, 100, {}, false, false};
    table["2"] = DeviceLayout{100, 0, 100, 100, {}, false, false};
    return kvm_edges_build(table, 1, {{"0", 0, 0, 1000, 1000}}, {{2, screens}}, [](std::int64_t) { return true; });
}

TEST(KvmCrossingGeometry, TheReturnPointFollowsThePeersBorderOntoThisComputers) {
    const std::vector<DeviceScreen> one{{"0", 0, 0, 1920, 1080}};
    // Two screens with a gap between them; the bounding box is 65,536 pixels tall so a position is a pixel.
    const std::vector<DeviceScreen> gap{{"0", 0, 0, 100, 30000}, {"1", 0, 35536, 100, 30000}};
    const std::vector<DeviceScreen> thin{{"0", 0, 0, 1920, 1}};
    struct Case {
        const char* name;
        std::vector<DeviceScreen> screens;
        std::uint8_t side;
        std::uint16_t pos;
        std::optional<in::Point> point;
    };
    const std::vector<Case> cases = {
        {"first pixel", one, 0, 0, in::Point{997, 0}},
        {"last pixel", one, 0, 65535, in::Point{997, 999}},
        {"middle", one, 0, 32768, in::Point{997, 500}},
        {"a one pixel box maps every position to its start", thin, 0, 65535, in::Point{997, 0}},
        {"in the gap, nearer the upper screen", gap, 0, 32767, in::Point{997, 458}},
        {"in the gap at equal distance: the earlier edge", gap, 0, 32768, in::Point{997, 458}},
        {"in the gap, nearer the lower screen", gap, 0, 32769, in::Point{997, 542}},
        {"a side whose edges lead elsewhere", one, 1, 0, std::nullopt},
        {"no such side", one, 4, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kvm_return_point(map_with(c.screens), 2, c.side, c.pos), c.point);
    }
    EXPECT_EQ(kvm_return_point(map_with(one), 3, 0, 0), std::nullopt);  // no geometry for the device
    EXPECT_EQ(kvm_return_point(EdgeMap{}, 2, 0, 0), std::nullopt);
}

TEST(KvmCrossingGeometry, AnEdgeShorterThanAMillionthMapsEveryPositionToItsStart) {
    EdgeMap map = map_with({{"0", 0, 0, 1920, 1080}});
    ASSERT_EQ(map.edges.size(), 1U);
    map.edges[0].span_start = 50.0;
    map.edges[0].span_end = 50.0000005;
    for (const std::uint16_t pos : {0, 1, 32768, 65535}) {
        EXPECT_EQ(kvm_return_point(map, 2, 0, pos), (in::Point{997, 500})) << pos;
    }
}

TEST(KvmCrossingGeometry, AnExitPointCountsOnlyWithinTwoPixelsOfItsSide) {
    const PixelRect r{100, 200, 1920, 1080};
    const auto lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::uint8_t side;
        in::Point p;
        bool on;
    };
    for (const Case& c : std::vector<Case>{{0, {100, 500}, true},
                                           {0, {102, 500}, true},
                                           {0, {97, 500}, false},
                                           {0, {103, 500}, false},
                                           {1, {2019, 500}, true},
                                           {1, {2021, 500}, true},
                                           {1, {2016, 500}, false},
                                           {2, {500, 198}, true},
                                           {3, {500, 1279}, true},
                                           {3, {500, 1276}, false},
                                           {3, {500, hi}, false},
                                           {0, {lo, 500}, false},
                                           {4, {100, 200}, false},
                                           {255, {100, 200}, false}}) {
        EXPECT_EQ(kvm_exit_on_side(r, c.side, c.p), c.on) << int(c.side) << " " << c.p.x << "," << c.p.y;
    }
    // The nearest of screens far from a point at the ends of the range.
    const std::vector<PixelRect> screens{{0, 0, 10, 10}, {-1'000'000, 0, 10, 10}, {1'000'000, 1'000'000, 10, 10}};
    EXPECT_EQ(kvm::inject::edge_screen_at(screens, lo, 5), 1U);
    EXPECT_EQ(kvm::inject::edge_screen_at(screens, hi, hi), 2U);
    EXPECT_EQ(kvm::inject::edge_screen_at(screens, 5, 5), 0U);
    EXPECT_EQ(kvm::inject::edge_screen_at({}, 5, 5), std::nullopt);
}

}  // namespace crossing_geometry_test
}  // namespace velorn::core::kvm::ctl
