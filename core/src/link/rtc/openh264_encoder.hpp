#pragma once
// The software H.264 encoder of sending tracks: the stack's OpenH264 in Constrained Baseline, with a
// large picture cut into slices encoded on several threads at once.

#include <memory>

namespace webrtc {
class VideoEncoder;
}

namespace velorn::core::link::rtc::detail {

std::unique_ptr<::webrtc::VideoEncoder> make_openh264_encoder();

}  // namespace velorn::core::link::rtc::detail
