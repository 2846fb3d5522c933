#pragma once
// Screen-edge geometry of KVM hand-over: where a pointer pushing against an outer edge is, and the
// point just inside a monitor's edge where an entering pointer is put.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/include/input/injector.hpp"

namespace velorn::core::kvm::inject {

using platform::input::Rect;

struct EdgePoint {
    std::int32_t x = 0, y = 0;
    bool operator==(const EdgePoint&) const = default;
};

struct EdgeHit {
    std::size_t monitor = 0;
    std::uint8_t side = 0;  // 0 left, 1 right, 2 top, 3 bottom
    bool operator==(const EdgeHit&) const = default;
};

// Into the signed 32-bit range, saturated, fractions cut toward zero; NaN gives 0.
std::int32_t edge_saturate32(double v);

// The point up to 2 pixels inside side `side` of `m` (width and height at least 1), `t` clamped into
// the monitor's range along that side.
EdgePoint edge_clamp_point(const Rect& m, std::uint8_t side, std::int32_t t);

// The first monitor holding (x, y), else the nearest one (the first of equal distances); none for an
// empty list.
std::optional<std::size_t> edge_screen_at(std::span<const Rect> monitors, std::int32_t x, std::int32_t y);

// The monitor holding (x, y) (else the nearest one) and the outer side the motion (dx, dy) pushes
// against; nothing when the motion pushes against no edge or another monitor lies beyond it.
std::optional<EdgeHit> edge_map_point(std::span<const Rect> monitors, std::int32_t x, std::int32_t y, std::int32_t dx,
                                      std::int32_t dy);

}  // namespace velorn::core::kvm::inject
