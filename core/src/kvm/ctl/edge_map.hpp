#pragma once
// Which screen of which linked device the pointer enters when it leaves one of this computer's
// screens over a side: the edges between placed screens (crossing over devices that cannot be
// targets), their pixel zones and the crossing of one pointer position. Pure computation.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/src/kvm/ctl/layout.hpp"

namespace velorn::core::kvm::ctl {

// 0 left, 1 right, 2 top, 3 bottom.
inline constexpr std::uint8_t side_opposite(std::uint8_t side) {
    return static_cast<std::uint8_t>(side ^ 1U);
}

struct Edge {
    std::vector<std::int64_t> path;  // devices crossed over, in order
    std::size_t local_screen = 0;
    double span_start = 0, span_end = 0;  // along the side, layout units
    std::int64_t target = 0;
    std::size_t target_screen = 0;
    std::uint8_t side = 0;
    std::uint8_t entering = 0;
};

struct EdgeMap {
    std::vector<Edge> edges;
    std::optional<DeviceGeometry> local;
    std::map<std::int64_t, DeviceGeometry> remote;
};

struct EdgeZone {
    PixelRect screen;
    std::int32_t start = 0, end = 0;
    std::uint8_t side = 0;
    bool operator==(const EdgeZone&) const = default;
};

struct EdgeCrossing {
    std::int64_t target = 0;
    std::uint16_t pos = 0;  // along the target's pixel bounding box, 0..65535
    std::uint8_t entering = 0;
    std::int32_t x = 0, y = 0;
    bool operator==(const EdgeCrossing&) const = default;
};

// Whether control may move to a device now.
using EdgeTargetTest = std::function<bool(std::int64_t device)>;

inline constexpr int k_edge_max_depth = 16;

EdgeMap kvm_edges_build(const LayoutTable& layout, std::int64_t local_id,
                        const std::vector<DeviceScreen>& local_monitors,
                        const std::map<std::int64_t, std::vector<DeviceScreen>>& monitors,
                        const EdgeTargetTest& target_ok);

void kvm_edges_drop_targets(EdgeMap& map, const std::vector<std::int64_t>& devices);

std::vector<EdgeZone> kvm_edge_zones(const EdgeMap& map);

std::optional<EdgeCrossing> kvm_edge_cross(const EdgeMap& map, std::size_t local_screen, std::uint8_t side,
                                           std::int32_t x, std::int32_t y);

}  // namespace velorn::core::kvm::ctl
