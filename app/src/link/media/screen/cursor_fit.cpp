#include "app/src/link/media/screen/cursor_fit.hpp"

#include <algorithm>
#include <cmath>

namespace velorn::app::link::media::screen {
namespace {

std::uint16_t scaled_side(std::uint16_t side, double s) {
    const double v = std::clamp(std::trunc(side * s), 0.0, 65535.0);
    return v < 1 ? 1 : static_cast<std::uint16_t>(v);
}

std::uint16_t scale_axis(std::int64_t v, std::int64_t origin, std::int64_t size) {
    const std::int64_t span = size < 3 ? 1 : size - 1;
    return static_cast<std::uint16_t>(std::min<std::int64_t>(65535, (v - origin) * 65535 / span));
}

}  // namespace

std::optional<CursorShape> cursor_shape_fit(const platform::screen::CursorImage& image) {
    const std::size_t w = image.width, h = image.height;
    if (w == 0 || h == 0 || image.rgba.size() != w * h * 4) return std::nullopt;
    CursorShape out{image.serial, image.hot_x, image.hot_y, image.width, image.height, image.rgba};
    if (w <= k_cursor_max_side && h <= k_cursor_max_side) return out;
    const double s = std::min(double{k_cursor_max_side} / static_cast<double>(w), double{k_cursor_max_side} / static_cast<double>(h));
    out.width = scaled_side(image.width, s);
    out.height = scaled_side(image.height, s);
    out.pixels.assign(std::size_t{out.width} * out.height * 4, 0);
    for (std::size_t y = 0; y < out.height; ++y) {
        const std::size_t sy = std::min(h - 1, static_cast<std::size_t>(std::floor(static_cast<double>(y) / s)));
        for (std::size_t x = 0; x < out.width; ++x) {
            const std::size_t sx = std::min(w - 1, static_cast<std::size_t>(std::floor(static_cast<double>(x) / s)));
            std::copy_n(image.rgba.begin() + static_cast<std::ptrdiff_t>((sy * w + sx) * 4), 4,
                        out.pixels.begin() + static_cast<std::ptrdiff_t>((y * out.width + x) * 4));
        }
    }
    out.hot_x = static_cast<std::uint16_t>(std::min<double>(out.width - 1, std::floor(image.hot_x * s)));
    out.hot_y = static_cast<std::uint16_t>(std::min<double>(out.height - 1, std::floor(image.hot_y * s)));
    return out;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_position_scale(
    std::int32_t x, std::int32_t y, const platform::screen::CaptureMonitor& m) {
    if (m.w <= 0 || m.h <= 0) return std::nullopt;
    if (x < m.x || y < m.y || std::int64_t{x} >= std::int64_t{m.x} + m.w || std::int64_t{y} >= std::int64_t{m.y} + m.h)
        return std::nullopt;
    return std::pair{scale_axis(x, m.x, m.w), scale_axis(y, m.y, m.h)};
}

}  // namespace velorn::app::link::media::screen
