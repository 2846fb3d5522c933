#include "core/src/kvm/ctl/edge_map.hpp"

#include <gtest/gtest.h>

namespace velorn::core::kvm::ctl {
namespace edge_map_test {

DeviceLayout box(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    return DeviceLayout{x, y, w, h, {}, false, false};
}

// Local device 1 at (0,0,100,100) with one 1000x1000 screen; peers given as (id, box).
EdgeMap build(const std::vector<std::pair<std::int64_t, DeviceLayout>>& peers,
              const std::set<std::int64_t>& targets) {
    LayoutTable t;
    t["1"] = box(0, 0, 100, 100);
    std::map<std::int64_t, std::vector<DeviceScreen>> mons;
    for (const auto& [id, b] : peers) {
        t[std::to_string(id)] = b;
        mons[id] = {{"0", 0, 0, 1000, 1000}};
    }
    return kvm_edges_build(t, 1, {{"0", 0, 0, 1000, 1000}}, mons,
                           [&](std::int64_t d) { return targets.contains(d); });
}

TEST(KvmEdgeMap, NeighboursAreAtMostTwoUnitsApartWithARealOverlap) {
    struct Case {
        DeviceLayout peer;
        bool edge;
    } cases[] = {
        {box(102, 0, 100, 100), true},     // 2.0 apart
        {box(103, 0, 100, 100), false},    // 3 apart
        {box(100, 100, 100, 100), false},  // touches at a corner only
        {box(100, 50, 100, 100), true},
    };
    for (const auto& c : cases) {
        const auto map = build({{2, c.peer}}, {2});
        EXPECT_EQ(!map.edges.empty(), c.edge) << c.peer.x << "," << c.peer.y;
    }
    // 2.5 apart with fractional placement
    LayoutTable frac{{"1", box(0, 0, 100, 100)}};
    DeviceLayout peer = box(0, 0, 200, 100);
    peer.split = true;
    peer.monitors["0"] = MonitorLayout{102.5, 0.0, true};
    frac["2"] = peer;
    EXPECT_TRUE(kvm_edges_build(frac, 1, {{"0", 0, 0, 1000, 1000}}, {{2, {{"0", 0, 0, 1000, 1000}}}},
                                [](std::int64_t) { return true; })
                    .edges.empty());
}

TEST(KvmEdgeMap, UnusableDevicesAreCrossedOverUpToSixteenScreens) {
    for (const int between : {1, 16, 17}) {
        std::vector<std::pair<std::int64_t, DeviceLayout>> peers;
        for (int i = 0; i < between; ++i) peers.push_back({10 + i, box(100 + 100 * i, 0, 100, 100)});
        peers.push_back({99, box(100 + 100 * between, 0, 100, 100)});
        const auto map = build(peers, {99});
        if (between == 17) {
            EXPECT_TRUE(map.edges.empty());
            continue;
        }
        ASSERT_EQ(map.edges.size(), 1U) << between;
        EXPECT_EQ(map.edges[0].target, 99);
        EXPECT_EQ(map.edges[0].path.size(), static_cast<std::size_t>(between));
        EXPECT_EQ(map.edges[0].side, 1);
        EXPECT_EQ(map.edges[0].entering, 0);
    }
}

TEST(KvmEdgeMap, PathSpanIsTheOverlapOfEveryScreenCrossed) {
    const auto map = build({{2, box(100, 20, 100, 100)}, {3, box(200, 0, 100, 50)}}, {3});
    ASSERT_EQ(map.edges.size(), 1U);
    EXPECT_EQ(map.edges[0].path, (std::vector<std::int64_t>{2}));
    EXPECT_DOUBLE_EQ(map.edges[0].span_start, 20);
    EXPECT_DOUBLE_EQ(map.edges[0].span_end, 50);
}

TEST(KvmEdgeMap, CrossingTakesTheEdgeWithStartInclusiveEndExclusive) {
    // Two peers stacked to the right: 2 covers y 0..50, 3 covers 50..100 (layout units).
    const auto map = build({{2, box(100, 0, 100, 50)}, {3, box(100, 50, 100, 50)}}, {2, 3});
    ASSERT_EQ(map.edges.size(), 2U);
    struct Case {
        std::int32_t y;
        std::int64_t target;
        std::int32_t entry_y;
    } cases[] = {{0, 2, 1}, {499, 2, 999}, {500, 3, 1}, {999, 3, 999}};
    for (const auto& c : cases) {
        const auto cross = kvm_edge_cross(map, 0, 1, 999, c.y);
        ASSERT_TRUE(cross) << c.y;
        EXPECT_EQ(cross->target, c.target) << c.y;
        EXPECT_EQ(cross->entering, 0);
        EXPECT_EQ(cross->x, 2);  // inset 2 inside the left side
        EXPECT_EQ(cross->y, c.entry_y) << c.y;
    }
    EXPECT_FALSE(kvm_edge_cross(map, 0, 0, 0, 10));  // no edge on the left
    EXPECT_FALSE(kvm_edge_cross(map, 3, 1, 999, 10));
    EXPECT_EQ(kvm_edge_cross(map, 0, 1, 999, 999)->pos, 65535);
    EXPECT_EQ(kvm_edge_cross(map, 0, 1, 999, 0)->pos, 66);  // 1 of 999 pixels
}

TEST(KvmEdgeMap, ZonesOfOneSideMergeWhenTheyTouch) {
    const auto map =
        build({{2, box(100, 0, 100, 50)}, {3, box(100, 50, 100, 50)}, {4, box(0, 100, 30, 10)}}, {2, 3, 4});
    const auto zones = kvm_edge_zones(map);
    ASSERT_EQ(zones.size(), 2U);
    EXPECT_EQ(zones[0], (EdgeZone{{0, 0, 1000, 1000}, 0, 1000, 1}));
    EXPECT_EQ(zones[1], (EdgeZone{{0, 0, 1000, 1000}, 0, 300, 3}));
}

TEST(KvmEdgeMap, DroppedTargetsLoseTheirEdgesOnly) {
    auto map = build({{2, box(100, 0, 100, 50)}, {3, box(100, 50, 100, 50)}}, {2, 3});
    kvm_edges_drop_targets(map, {});
    EXPECT_EQ(map.edges.size(), 2U);
    kvm_edges_drop_targets(map, {2});
    ASSERT_EQ(map.edges.size(), 1U);
    EXPECT_EQ(map.edges[0].target, 3);
}

TEST(KvmEdgeMap, AnUnplacedLocalDeviceHasNoEdges) {
    const LayoutTable t{{"2", box(100, 0, 100, 100)}};
    const auto map = kvm_edges_build(t, 1, {{"0", 0, 0, 100, 100}}, {}, [](std::int64_t) { return true; });
    EXPECT_FALSE(map.local);
    EXPECT_TRUE(map.edges.empty());
    EXPECT_TRUE(kvm_edge_zones(map).empty());
}

}  // namespace edge_map_test
}  // namespace velorn::core::kvm::ctl
