#include "core/src/kvm/ctl/layout.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "core/src/base/utf8.hpp"

namespace velorn::core::kvm::ctl {
namespace {

constexpr double k_coord_limit = 10'000'000.0;

template <class J>
std::optional<double> layout_number(const J& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    const double v = it->template get<double>();
    if (!std::isfinite(v) || std::fabs(v) >= k_coord_limit) return std::nullopt;
    return v;
}

std::int64_t layout_round(double v) { return static_cast<std::int64_t>(std::llround(v)); }

template <class J>
std::optional<DeviceLayout> layout_device_read(const J& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto x = layout_number(entry, "x"), y = layout_number(entry, "y"), w = layout_number(entry, "w"),
               h = layout_number(entry, "h");
    if (!x || !y || !w || !h) return std::nullopt;
    DeviceLayout d;
    d.x = layout_round(*x);
    d.y = layout_round(*y);
    d.w = layout_round(*w);
    d.h = layout_round(*h);
    if (d.w < 1 || d.w > 999'999 || d.h < 1 || d.h > 999'999) return std::nullopt;
    if (const auto it = entry.find("split"); it != entry.end() && it->is_boolean())
        d.split = it->template get<bool>();
    if (const auto it = entry.find("presence"); it != entry.end() && it->is_string()) {
        d.remote = it->template get_ref<const std::string&>() == "remote";
    }
    if (const auto mons = entry.find("monitors"); mons != entry.end() && mons->is_object()) {
        std::size_t seen = 0;
        for (const auto& [key, value] : mons->items()) {
            if (seen++ >= k_layout_max_monitors) break;
            if (key.empty() || char_count(key) > 64 || !value.is_object()) continue;
            MonitorLayout m;
            m.x = layout_number(value, "x");
            m.y = layout_number(value, "y");
            if (const auto inc = value.find("include"); inc != value.end() && inc->is_boolean()) {
                m.include = inc->template get<bool>();
            }
            d.monitors[key] = m;
        }
    }
    return d;
}

std::optional<std::int64_t> layout_parse_id_impl(const std::string& key) {
    std::string_view s = key;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with the sign so that the lowest value fits.
    std::string text = (negative ? "-" : "") + std::string(s);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

template <class J>
LayoutTable layout_table_read(const J& layout) {
    LayoutTable table;
    if (!layout.is_object()) return table;
    const auto devices = layout.find("devices");
    if (devices == layout.end() || !devices->is_object()) return table;
    std::set<std::int64_t> ids;
    std::size_t seen = 0;
    for (const auto& [key, value] : devices->items()) {
        if (seen++ >= k_layout_max_devices) break;
        auto d = layout_device_read(value);
        if (!d) continue;
        if (const auto id = layout_parse_id_impl(key)) {
            if (!ids.insert(*id).second) continue;  // another spelling of a device already placed
        }
        table[key] = std::move(*d);
    }
    return table;
}

}  // namespace

std::optional<std::int64_t> kvm_layout_parse_id(const std::string& key) { return layout_parse_id_impl(key); }

LayoutTable kvm_layout_json_read(const nlohmann::ordered_json& layout) { return layout_table_read(layout); }
LayoutTable kvm_layout_json_read(const nlohmann::json& layout) { return layout_table_read(layout); }

std::vector<std::int64_t> kvm_layout_device_order(const LayoutTable& table) {
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> placed;
    for (const auto& [key, d] : table) {
        if (const auto id = kvm_layout_parse_id(key)) placed.emplace_back(d.x, d.y, *id);
    }
    std::sort(placed.begin(), placed.end());
    std::vector<std::int64_t> ids;
    for (const auto& p : placed) ids.push_back(std::get<2>(p));
    return ids;
}

const DeviceLayout* kvm_layout_find(const LayoutTable& table, std::int64_t device) {
    for (const auto& [key, d] : table) {
        if (kvm_layout_parse_id(key) == device) return &d;
    }
    return nullptr;
}

ScreensBox kvm_screens_box(const std::vector<DeviceScreen>& screens) {
    ScreensBox b;
    for (const auto& s : screens) {
        b.x0 = std::min<std::int64_t>(b.x0, s.x);
        b.y0 = std::min<std::int64_t>(b.y0, s.y);
        b.x1 = std::max<std::int64_t>(b.x1, std::int64_t{s.x} + s.w);
        b.y1 = std::max<std::int64_t>(b.y1, std::int64_t{s.y} + s.h);
    }
    return b;
}

DeviceGeometry kvm_place_screens(const DeviceLayout& layout, const std::vector<DeviceScreen>& screens) {
    DeviceGeometry g;
    g.box_x = layout.x;
    g.box_y = layout.y;
    g.box_w = layout.w;
    g.box_h = layout.h;
    std::vector<DeviceScreen> kept;
    for (const auto& s : screens) {
        if (s.w > 0 && s.h > 0) kept.push_back(s);
    }
    if (kept.empty()) {
        const auto side = [](std::int64_t v) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(v * 10, 1, INT32_MAX));
        };
        kept.push_back({"", 0, 0, side(layout.w), side(layout.h)});
    }
    const ScreensBox box = kvm_screens_box(kept);
    const std::int64_t min_x = box.x0, min_y = box.y0, right = box.x1, bottom = box.y1;
    const auto clamp32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    g.bounds = {clamp32(min_x), clamp32(min_y), clamp32(right - min_x), clamp32(bottom - min_y)};
    const double sx =
        static_cast<double>(layout.w) / std::max<double>(static_cast<double>(right - min_x), 1.0);
    const double sy =
        static_cast<double>(layout.h) / std::max<double>(static_cast<double>(bottom - min_y), 1.0);
    for (const auto& s : kept) {
        const auto it = layout.monitors.find(s.id);
        const MonitorLayout* m = it == layout.monitors.end() ? nullptr : &it->second;
        PlaneRect r{static_cast<double>(layout.x) + static_cast<double>(s.x - min_x) * sx,
                    static_cast<double>(layout.y) + static_cast<double>(s.y - min_y) * sy, s.w * sx,
                    s.h * sy};
        if (layout.split && m && m->x && m->y) {
            r.x = *m->x;
            r.y = *m->y;
        }
        g.screens.push_back({s.x, s.y, s.w, s.h});
        g.rects.push_back(r);
        g.include.push_back(m ? m->include : true);
    }
    return g;
}

std::optional<std::pair<std::int32_t, std::int32_t>> kvm_geometry_centre(const DeviceGeometry& geometry) {
    std::optional<std::size_t> best;
    std::int64_t best_area = -1;
    for (std::size_t i = 0; i < geometry.screens.size(); ++i) {
        if (!geometry.include[i]) continue;
        const auto& s = geometry.screens[i];
        const std::int64_t area = std::int64_t{s.w} * s.h;
        if (area >= best_area) {
            best_area = area;
            best = i;
        }
    }
    if (!best) return std::nullopt;
    const auto& s = geometry.screens[*best];
    return std::pair{static_cast<std::int32_t>(s.x + s.w / 2), static_cast<std::int32_t>(s.y + s.h / 2)};
}

}  // namespace velorn::core::kvm::ctl
