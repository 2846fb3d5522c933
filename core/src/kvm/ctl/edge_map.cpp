#include "core/src/kvm/ctl/edge_map.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "core/src/kvm/inject/edge_geometry.hpp"

namespace velorn::core::kvm::ctl {
namespace {

struct EdgeFound {
    std::vector<std::int64_t> path;
    double start = 0, end = 0;
    std::int64_t device = 0;
    std::size_t screen = 0;
};

struct EdgeSearch {
    const std::map<std::int64_t, DeviceGeometry>& remote;
    const EdgeTargetTest& target_ok;
    std::set<std::pair<std::int64_t, std::size_t>> visited;
    std::vector<EdgeFound> found;

    void run(std::uint8_t side, double line, double lo, double hi, const std::vector<std::int64_t>& path,
             int depth) {
        if (depth > k_edge_max_depth) return;
        for (const auto& [device, g] : remote) {
            for (std::size_t i = 0; i < g.rects.size(); ++i) {
                if (!g.include[i] || visited.contains({device, i})) continue;
                const PlaneRect& c = g.rects[i];
                double facing = 0, far = 0, c_lo = 0, c_hi = 0;
                switch (side) {
                    case 0:
                        facing = c.x + c.w, far = c.x, c_lo = c.y, c_hi = c.y + c.h;
                        break;
                    case 1:
                        facing = c.x, far = c.x + c.w, c_lo = c.y, c_hi = c.y + c.h;
                        break;
                    case 2:
                        facing = c.y + c.h, far = c.y, c_lo = c.x, c_hi = c.x + c.w;
                        break;
                    default:
                        facing = c.y, far = c.y + c.h, c_lo = c.x, c_hi = c.x + c.w;
                        break;
                }
                if (std::fabs(facing - line) > 2.0) continue;
                const double o_lo = std::max(lo, c_lo), o_hi = std::min(hi, c_hi);
                if (!(o_hi - o_lo > 1e-6)) continue;
                if (target_ok(device)) {
                    found.push_back({path, o_lo, o_hi, device, i});
                    continue;
                }
                visited.insert({device, i});
                std::vector<std::int64_t> next = path;
                if (next.empty() || next.back() != device) next.push_back(device);
                run(side, far, o_lo, o_hi, next, depth + 1);
            }
        }
    }
};

std::optional<EdgeZone> edge_round_rect(const EdgeMap& map, const Edge& e) {
    const PixelRect& p = map.local->screens[e.local_screen];
    const PlaneRect& l = map.local->rects[e.local_screen];
    const bool vertical = e.side < 2;
    const std::int64_t start = vertical ? p.y : p.x;
    const std::int64_t end = start + (vertical ? p.h : p.w);
    const double origin = vertical ? l.y : l.x;
    const double size = vertical ? l.h : l.w;
    const double pixels = vertical ? p.h : p.w;
    const auto to_pixel = [&](double v) {
        return (v - origin) * pixels / std::max(size, 1e-9) + static_cast<double>(start);
    };
    const double a = to_pixel(e.span_start), b = to_pixel(e.span_end);
    std::int64_t lo = kvm::inject::edge_saturate32(std::floor(std::min(a, b)));
    std::int64_t hi = kvm::inject::edge_saturate32(std::ceil(std::max(a, b)));
    lo = std::clamp(lo, start, end);
    hi = std::clamp(hi, start, end);
    if (lo >= hi) return std::nullopt;
    return EdgeZone{p, static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi), e.side};
}

}  // namespace

EdgeMap kvm_edges_build(const LayoutTable& layout, std::int64_t local_id,
                        const std::vector<DeviceScreen>& local_monitors,
                        const std::map<std::int64_t, std::vector<DeviceScreen>>& monitors,
                        const EdgeTargetTest& target_ok) {
    EdgeMap map;
    const DeviceLayout* local = kvm_layout_find(layout, local_id);
    if (!local) return map;
    map.local = kvm_place_screens(*local, local_monitors);
    for (const auto& [key, d] : layout) {
        const auto id = kvm_layout_parse_id(key);
        if (!id || *id == local_id) continue;
        const auto it = monitors.find(*id);
        map.remote[*id] =
            kvm_place_screens(d, it == monitors.end() ? std::vector<DeviceScreen>{} : it->second);
    }
    const EdgeTargetTest ok = [&](std::int64_t device) { return device != local_id && target_ok(device); };
    for (std::size_t i = 0; i < map.local->rects.size(); ++i) {
        if (!map.local->include[i]) continue;
        const PlaneRect& r = map.local->rects[i];
        for (std::uint8_t side = 0; side < 4; ++side) {
            EdgeSearch search{map.remote, ok, {{local_id, i}}, {}};
            switch (side) {
                case 0:
                    search.run(side, r.x, r.y, r.y + r.h, {}, 0);
                    break;
                case 1:
                    search.run(side, r.x + r.w, r.y, r.y + r.h, {}, 0);
                    break;
                case 2:
                    search.run(side, r.y, r.x, r.x + r.w, {}, 0);
                    break;
                default:
                    search.run(side, r.y + r.h, r.x, r.x + r.w, {}, 0);
                    break;
            }
            for (auto& f : search.found) {
                map.edges.push_back(
                    {std::move(f.path), i, f.start, f.end, f.device, f.screen, side, side_opposite(side)});
            }
        }
    }
    return map;
}

void kvm_edges_drop_targets(EdgeMap& map, const std::vector<std::int64_t>& devices) {
    if (devices.empty()) return;
    std::erase_if(map.edges, [&](const Edge& e) {
        return std::find(devices.begin(), devices.end(), e.target) != devices.end();
    });
}

std::vector<EdgeZone> kvm_edge_zones(const EdgeMap& map) {
    std::vector<EdgeZone> zones;
    if (!map.local) return zones;
    for (const Edge& e : map.edges) {
        if (auto z = edge_round_rect(map, e)) zones.push_back(*z);
    }
    const auto key = [](const EdgeZone& z) {
        return std::tuple(z.side, z.screen.x, z.screen.y, z.screen.w, z.screen.h, z.start, z.end);
    };
    std::sort(zones.begin(), zones.end(),
              [&](const EdgeZone& a, const EdgeZone& b) { return key(a) < key(b); });
    std::vector<EdgeZone> merged;
    for (const EdgeZone& z : zones) {
        if (!merged.empty() && merged.back().side == z.side && merged.back().screen == z.screen &&
            z.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, z.end);
        } else {
            merged.push_back(z);
        }
    }
    return merged;
}

std::optional<EdgeCrossing> kvm_edge_cross(const EdgeMap& map, std::size_t local_screen, std::uint8_t side,
                                           std::int32_t x, std::int32_t y) {
    if (!map.local || local_screen >= map.local->screens.size()) return std::nullopt;
    const bool vertical = side < 2;
    const PixelRect& p = map.local->screens[local_screen];
    const PlaneRect& l = map.local->rects[local_screen];
    const double coord = vertical ? y : x;
    const double p_start = vertical ? p.y : p.x, p_size = vertical ? p.h : p.w;
    const double l_start = vertical ? l.y : l.x, l_size = vertical ? l.h : l.w;
    const double u = (coord + 0.5 - p_start) * l_size / std::max(p_size, 1.0) + l_start;
    const Edge* hit = nullptr;
    for (const Edge& e : map.edges) {
        if (e.local_screen == local_screen && e.side == side && e.span_start <= u && u < e.span_end) {
            hit = &e;
            break;
        }
    }
    if (!hit) return std::nullopt;
    const auto target = map.remote.find(hit->target);
    if (target == map.remote.end() || hit->target_screen >= target->second.screens.size())
        return std::nullopt;
    const DeviceGeometry& g = target->second;
    const PixelRect& t = g.screens[hit->target_screen];
    const PlaneRect& tl = g.rects[hit->target_screen];
    const double t_start = vertical ? t.y : t.x, t_size = vertical ? t.h : t.w;
    const double tl_start = vertical ? tl.y : tl.x, tl_size = vertical ? tl.h : tl.w;
    double v = t_start + t_size * (u - tl_start) / std::max(tl_size, 1e-9);
    v = std::clamp(v, t_start, t_start + t_size - 1);
    const double b_start = vertical ? g.bounds.y : g.bounds.x, b_size = vertical ? g.bounds.h : g.bounds.w;
    const double n = std::clamp((v - b_start) / std::max(b_size - 1, 1.0), 0.0, 1.0);
    const auto pos = static_cast<std::uint16_t>(std::clamp<long long>(std::llround(n * 65535.0), 0, 65535));
    const auto pt =
        kvm::inject::edge_clamp_point({t.x, t.y, t.w, t.h}, hit->entering, kvm::inject::edge_saturate32(std::round(v)));
    return EdgeCrossing{hit->target, pos, hit->entering, pt.x, pt.y};
}

}  // namespace velorn::core::kvm::ctl
