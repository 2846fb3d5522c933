#pragma once
// The software H.264 encoder of sending tracks on libx264 (Constrained Baseline, CAVLC, no B-frames,
// no look-ahead, slices on threads, constant bitrate, key frames only when asked).

#include <cstdint>
#include <memory>

namespace webrtc {
class VideoEncoder;
}

namespace velorn::core::link::rtc::detail {

// The level is the lowest that covers the picture's size and rate, never over `max_level_idc` (52:
// level 5.2, what the track is offered under); `constraints`: the constraint flags of the negotiated
// profile-level-id (0xe0 for 42e0), which the parameter sets then carry.
std::unique_ptr<::webrtc::VideoEncoder> make_x264_encoder(int max_level_idc, std::uint8_t constraints);

}  // namespace velorn::core::link::rtc::detail
