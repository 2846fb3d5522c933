#include "app/src/link/media/screen/cursor_records.hpp"

namespace velorn::app::link::media::screen {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::uint16_t get_u16(const std::vector<std::uint8_t>& in, std::size_t at) {
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

std::uint32_t get_u32(const std::vector<std::uint8_t>& in, std::size_t at) {
    return std::uint32_t{in[at]} | (std::uint32_t{in[at + 1]} << 8) | (std::uint32_t{in[at + 2]} << 16) |
           (std::uint32_t{in[at + 3]} << 24);
}

}  // namespace

core::link::frame::LinkRecord cursor_pos_record(const CursorPos& pos) {
    core::link::frame::LinkRecord r{k_cursor_pos_kind, {}};
    r.payload.push_back(pos.monitor);
    put_u16(r.payload, pos.x);
    put_u16(r.payload, pos.y);
    r.payload.push_back(pos.visible ? 1 : 0);
    core::link::frame::put_u32le(r.payload, pos.serial);
    return r;
}

core::link::frame::LinkRecord cursor_shape_record(const CursorShape& shape) {
    core::link::frame::LinkRecord r{k_cursor_shape_kind, {}};
    core::link::frame::put_u32le(r.payload, shape.serial);
    put_u16(r.payload, shape.hot_x);
    put_u16(r.payload, shape.hot_y);
    put_u16(r.payload, shape.width);
    put_u16(r.payload, shape.height);
    core::link::frame::put_u32le(r.payload, static_cast<std::uint32_t>(shape.pixels.size()));
    r.payload.insert(r.payload.end(), shape.pixels.begin(), shape.pixels.end());
    return r;
}

std::optional<CursorPos> cursor_pos_read(const core::link::frame::LinkRecord& record) {
    const auto& p = record.payload;
    if (record.kind != k_cursor_pos_kind || p.size() < 10) return std::nullopt;
    return CursorPos{p[0], get_u16(p, 1), get_u16(p, 3), p[5], get_u32(p, 6)};
}

std::optional<CursorShape> cursor_shape_read(const core::link::frame::LinkRecord& record) {
    const auto& p = record.payload;
    if (record.kind != k_cursor_shape_kind || p.size() < 16) return std::nullopt;
    CursorShape s{get_u32(p, 0), get_u16(p, 4), get_u16(p, 6), get_u16(p, 8), get_u16(p, 10), {}};
    const std::uint64_t length = get_u32(p, 12);
    if (length != std::uint64_t{s.width} * s.height * 4 || p.size() - 16 < length) return std::nullopt;
    s.pixels.assign(p.begin() + 16, p.begin() + 16 + static_cast<std::ptrdiff_t>(length));
    return s;
}

}  // namespace velorn::app::link::media::screen
