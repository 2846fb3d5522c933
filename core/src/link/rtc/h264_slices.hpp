#pragma once
// How many slices (one thread each) the software H.264 encoders cut a picture into.

#include <cstdint>

namespace velorn::core::link::rtc::detail {

// 1 below 1280 x 720, 2 up to 1080p, 4 from 1080p, 8 from 2160p; never more than `cores`, nor more
// than one per 16 macroblock rows.
unsigned h264_slice_threads(std::uint32_t width, std::uint32_t height, unsigned cores);

}  // namespace velorn::core::link::rtc::detail
