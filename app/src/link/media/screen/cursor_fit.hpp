#pragma once
// The pointer as the viewer gets it: images cut down to 64 x 64 pixels, and positions inside a
// monitor scaled to 0 ... 65,535.

#include <cstdint>
#include <optional>
#include <utility>

#include "app/src/link/media/screen/cursor_records.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace velorn::app::link::media::screen {

inline constexpr std::uint16_t k_cursor_max_side = 64;

// Images wider or taller than 64 are scaled by min(64 / width, 64 / height) with nearest-neighbour
// sampling (a side that comes out 0 becomes 1), the hot spot with them, kept inside the image. None
// for an image without pixels or whose pixels do not match its size.
std::optional<CursorShape> cursor_shape_fit(const platform::screen::CursorImage& image);

// The desktop point (x, y) inside the monitor's rectangle as 0 ... 65,535 on each axis (65,535 the
// last pixel); none when it lies outside or the rectangle is empty.
std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_position_scale(
    std::int32_t x, std::int32_t y, const platform::screen::CaptureMonitor& monitor);

}  // namespace velorn::app::link::media::screen
