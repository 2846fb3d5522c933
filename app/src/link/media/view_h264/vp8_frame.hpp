#pragma once
// A received VP8 frame checked before it goes to the page: the 3-byte frame tag (key flag, version,
// first partition size within the frame) and, on key frames, the start code 9d 01 2a and a picture
// size of at least 1 x 1 and of no more macroblocks than an H.264 picture may have (sps.hpp).

#include <cstdint>
#include <optional>
#include <span>

namespace velorn::app::link::media::view_h264 {

struct Vp8Info {
    bool key_frame = false;
    std::uint32_t width = 0, height = 0;  // key frames only
};

// Nothing for bytes that are no VP8 frame.
std::optional<Vp8Info> vp8_frame_info(std::span<const std::uint8_t> frame);

}  // namespace velorn::app::link::media::view_h264
