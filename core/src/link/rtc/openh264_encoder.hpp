#pragma once
// The software H.264 encoder of sending tracks: the stack's OpenH264 in Constrained Baseline, with a
// large picture cut into slices encoded on several threads at once.

#include <cstdint>
#include <memory>

namespace webrtc {
class VideoEncoder;
}

namespace velorn::core::link::rtc::detail {

// Threads (and slices) for a picture: 1 below 1280 x 720, 2 up to 1080p, 4 from 1080p, 8 from 2160p;
// never more than `cores`, nor more than one per 16 macroblock rows.
unsigned openh264_threads(std::uint32_t width, std::uint32_t height, unsigned cores);

std::unique_ptr<::webrtc::VideoEncoder> make_openh264_encoder();

}  // namespace velorn::core::link::rtc::detail
