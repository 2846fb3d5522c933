#include "core/src/kvm/inject/edge_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velorn::core::kvm::inject {
namespace {

bool edge_rect_holds(const Rect& r, std::int64_t x, std::int64_t y) {
    return x >= r.x && x < std::int64_t{r.x} + r.w && y >= r.y && y < std::int64_t{r.y} + r.h;
}

// The distance from t to the span [start, start + len), 0 inside.
std::int64_t edge_span_distance(std::int64_t t, std::int64_t start, std::int64_t len) {
    if (t < start) return start - t;
    if (t > start + len - 1) return t - (start + len - 1);
    return 0;
}

}  // namespace

std::int32_t edge_saturate32(double v) {
    if (std::isnan(v)) return 0;
    constexpr auto lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    if (v <= static_cast<double>(lo)) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<std::int32_t>(v);
}

EdgePoint edge_clamp_point(const Rect& m, std::uint8_t side, std::int32_t t) {
    const std::int32_t inset = std::min(2, std::max(0, std::min((m.w - 1) / 2, (m.h - 1) / 2)));
    const std::int32_t ty = std::clamp(t, m.y, m.y + m.h - 1);
    const std::int32_t tx = std::clamp(t, m.x, m.x + m.w - 1);
    switch (side) {
        case 0: return {m.x + inset, ty};
        case 1: return {m.x + m.w - 1 - inset, ty};
        case 2: return {tx, m.y + inset};
        default: return {tx, m.y + m.h - 1 - inset};
    }
}

std::optional<std::size_t> edge_screen_at(std::span<const Rect> monitors, std::int32_t x, std::int32_t y) {
    if (monitors.empty()) return std::nullopt;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (edge_rect_holds(monitors[i], x, y)) return i;
    }
    if (monitors.size() == 1) return 0;
    // Each distance is at most 2^32; capped at 2^31 - 1 the sum of the squares cannot overflow.
    const auto capped = [](std::int64_t d) {
        return std::min<std::int64_t>(d, std::numeric_limits<std::int32_t>::max());
    };
    std::size_t index = 0;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const Rect& m = monitors[i];
        const std::int64_t ex = capped(edge_span_distance(x, m.x, m.w));
        const std::int64_t ey = capped(edge_span_distance(y, m.y, m.h));
        if (ex * ex + ey * ey < best) {
            best = ex * ex + ey * ey;
            index = i;
        }
    }
    return index;
}

std::optional<EdgeHit> edge_map_point(std::span<const Rect> monitors, std::int32_t x, std::int32_t y, std::int32_t dx,
                                      std::int32_t dy) {
    const auto found = edge_screen_at(monitors, x, y);
    if (!found) return std::nullopt;
    const std::size_t index = *found;
    const Rect& m = monitors[index];
    std::uint8_t side = 0;
    std::int64_t px = x, py = y;
    if (dx < 0 && x <= m.x) {
        side = 0;
        px = std::int64_t{m.x} - 1;
    } else if (dx > 0 && x >= std::int64_t{m.x} + m.w - 1) {
        side = 1;
        px = std::int64_t{m.x} + m.w;
    } else if (dy < 0 && y <= m.y) {
        side = 2;
        py = std::int64_t{m.y} - 1;
    } else if (dy > 0 && y >= std::int64_t{m.y} + m.h - 1) {
        side = 3;
        py = std::int64_t{m.y} + m.h;
    } else {
        return std::nullopt;
    }
    for (const Rect& other : monitors) {
        if (edge_rect_holds(other, px, py)) return std::nullopt;
    }
    return EdgeHit{index, side};
}

}  // namespace velorn::core::kvm::inject
