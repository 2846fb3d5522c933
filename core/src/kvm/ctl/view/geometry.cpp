#include "core/src/kvm/ctl/view/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/src/kvm/ctl/device_records.hpp"

namespace velorn::core::kvm::ctl::view {
namespace {

namespace in = kvm::input;

// One axis: the place of `p` along the window (0..1) carried onto the screen and expressed over the
// desktop, rounded half away from zero.
std::uint16_t axis(std::int32_t p, std::int32_t w0, std::int32_t wl, std::int32_t t0, std::int32_t tl,
                   std::int32_t d0, std::int32_t dl) {
    const double f = std::clamp((double(p) - double(w0)) / std::max(double(wl) - 1.0, 1.0), 0.0, 1.0);
    const double on_screen = f * std::max(double(tl) - 1.0, 0.0) + double(t0);
    const double v = (on_screen - double(d0)) / std::max(double(dl) - 1.0, 1.0) * 65535.0;
    return static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 65535.0));
}

}  // namespace

ViewGeometry kvm_view_geometry(const std::vector<nlohmann::json>& devices, std::int64_t device,
                               const std::string& monitor, ViewRect window) {
    ViewGeometry g;
    g.window = window;
    const nlohmann::json* record = kvm_record_of(devices, device);
    const std::vector<DeviceScreen> screens =
        record ? kvm_record_screens(*record) : std::vector<DeviceScreen>{};
    if (screens.empty()) return g;
    const auto shown =
        std::find_if(screens.begin(), screens.end(), [&](const auto& s) { return s.id == monitor; });
    const DeviceScreen& s = shown != screens.end() ? *shown : screens.front();
    g.screen = {s.x, s.y, s.w, s.h};
    const auto [x0, y0, x1, y1] = kvm_screens_box(screens);
    // A span wider than 32 bits cannot be carried; the shown screen stands in for it.
    const auto fits = [](std::int64_t v) { return v > 0 && v <= std::numeric_limits<std::int32_t>::max(); };
    if (fits(x1 - x0) && fits(y1 - y0)) {
        g.span = {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                  static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)};
    } else {
        g.span = g.screen;
    }
    return g;
}

bool kvm_view_inside(const ViewRect& r, std::int32_t x, std::int32_t y) {
    return std::int64_t{x} >= r.x && std::int64_t{x} < std::int64_t{r.x} + r.w && std::int64_t{y} >= r.y &&
           std::int64_t{y} < std::int64_t{r.y} + r.h;
}

in::Abs kvm_view_abs(const ViewGeometry& g, std::int32_t x, std::int32_t y) {
    return in::Abs{0, axis(x, g.window.x, g.window.w, g.screen.x, g.screen.w, g.span.x, g.span.w),
                   axis(y, g.window.y, g.window.h, g.screen.y, g.screen.h, g.span.y, g.span.h)};
}

in::Point kvm_view_centre(const ViewRect& s) {
    const auto mid = [](std::int32_t a, std::int32_t len) {
        return static_cast<std::int32_t>(
            std::clamp<std::int64_t>(std::int64_t{a} + len / 2, INT32_MIN, INT32_MAX));
    };
    return {mid(s.x, s.w), mid(s.y, s.h)};
}

std::vector<in::InputMsg> kvm_view_input_keep(std::vector<in::InputMsg> msgs) {
    std::erase_if(msgs, [](const in::InputMsg& m) {
        switch (in::input_msg_code(m)) {
            case in::kind::abs:
            case in::kind::button:
            case in::kind::wheel:
            case in::kind::key:
            case in::kind::mods:
            case in::kind::text:
                return false;
            default:
                return true;
        }
    });
    return msgs;
}

}  // namespace velorn::core::kvm::ctl::view
