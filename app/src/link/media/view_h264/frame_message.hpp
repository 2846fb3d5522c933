#pragma once
// The video frame message (type 1) on a view's frame channel. Integers little-endian:
//   [u8 1][u8 flags: 1 key frame, 2 configuration record present][u8 codec][u8 n][n bytes monitor id]
//   [u16 width][u16 height][u64 timestamp][u16 m][m bytes configuration record][picture]
// codec 0, H.264: the picture is NAL units, each behind a 4-byte big-endian length; the configuration
// record (AVC) comes with every key frame and whenever the parameter sets changed. codec 1, VP8: the
// picture is the VP8 frame as sent, m is 0, the size is that of the last key frame.
// The monitor id is cut to 255 bytes, width and height to 65,535.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/src/link/media/view_h264/access_unit.hpp"

namespace velorn::app::link::media::view_h264 {

inline constexpr std::uint8_t k_frame_msg_video = 1;
inline constexpr std::uint8_t k_frame_flag_key = 0x01;
inline constexpr std::uint8_t k_frame_flag_config = 0x02;
inline constexpr std::uint8_t k_frame_codec_h264 = 0;
inline constexpr std::uint8_t k_frame_codec_vp8 = 1;

std::vector<std::uint8_t> view_frame_message(std::string_view monitor, const H264Frame& frame, std::uint32_t width,
                                             std::uint32_t height, std::uint64_t timestamp_us);
std::vector<std::uint8_t> view_vp8_frame_message(std::string_view monitor,
                                                 std::span<const std::uint8_t> frame, bool key_frame,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::uint64_t timestamp_us);

}  // namespace velorn::app::link::media::view_h264
