#pragma once
// The cursor channel's two link records: where the pointer is on which streamed monitor, and the
// pointer's image. All integers little-endian.
//   CursorPos   0x9B: [u8 monitor][u16 x][u16 y][u8 visible 0 or 1][u32 serial]
//   CursorShape 0x9C: [u32 serial][u16 hot_x][u16 hot_y][u16 width][u16 height][u32 byte length][RGBA pixels]

#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/link/frame/link_record.hpp"

namespace velorn::app::link::media::screen {

inline constexpr std::uint8_t k_cursor_pos_kind = 0x9B;
inline constexpr std::uint8_t k_cursor_shape_kind = 0x9C;

// x and y: the position inside the monitor scaled to 0 (left, top) ... 65,535 (right, bottom edge).
struct CursorPos {
    std::uint8_t monitor = 0;
    std::uint16_t x = 0, y = 0;
    std::uint8_t visible = 0;
    std::uint32_t serial = 0;
    bool operator==(const CursorPos&) const = default;
};

// width x height pixels, rows top to bottom, each R, G, B, A.
struct CursorShape {
    std::uint32_t serial = 0;
    std::uint16_t hot_x = 0, hot_y = 0;
    std::uint16_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    bool operator==(const CursorShape&) const = default;
};

core::link::frame::LinkRecord cursor_pos_record(const CursorPos& pos);
core::link::frame::LinkRecord cursor_shape_record(const CursorShape& shape);

// None for another kind, a short payload, or pixels that are not width x height x 4 bytes.
std::optional<CursorPos> cursor_pos_read(const core::link::frame::LinkRecord& record);
std::optional<CursorShape> cursor_shape_read(const core::link::frame::LinkRecord& record);

}  // namespace velorn::app::link::media::screen
