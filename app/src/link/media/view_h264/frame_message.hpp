#pragma once
// The video frame message (type 1) on a view's frame channel. Integers little-endian:
//   [u8 1][u8 flags: 1 key frame, 2 configuration record present][u8 0][u8 n][n bytes monitor id]
//   [u16 width][u16 height][u64 timestamp][u16 m][m bytes configuration record][NAL units, each
//   behind a 4-byte big-endian length]
// The monitor id is cut to 255 bytes, width and height to 65,535.

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/src/link/media/view_h264/access_unit.hpp"

namespace velorn::app::link::media::view_h264 {

inline constexpr std::uint8_t k_frame_msg_video = 1;
inline constexpr std::uint8_t k_frame_flag_key = 0x01;
inline constexpr std::uint8_t k_frame_flag_config = 0x02;

std::vector<std::uint8_t> view_frame_message(std::string_view monitor, const H264Frame& frame, std::uint32_t width,
                                             std::uint32_t height, std::uint64_t timestamp_us);

}  // namespace velorn::app::link::media::view_h264
