#pragma once
// The video encoders of sending tracks (engine.cpp builds the factory): H.264 Constrained Baseline,
// negotiated at level 5.2 so that the level covers every monitor up to 3840 x 2160 at 60 fps.
// Each encoder is VA-API hardware (libavcodec's h264_vaapi) on the render node when one is given and
// did not fail lately, inside the stack's software fall-back wrapper with OpenH264, which takes over
// when the hardware encoder cannot start or fails while running; both make the same profile. VP8
// (libvpx, on one thread) for a track its producer switched to it.

#include <memory>
#include <string>

namespace webrtc {
class VideoEncoderFactory;
class VideoDecoderFactory;
}

namespace velorn::core::link::rtc::detail {

// The profile-level-id every video track is offered under.
inline constexpr const char* k_h264_profile_level_id = "42e034";

// `render_node` empty: OpenH264 alone.
std::unique_ptr<::webrtc::VideoEncoderFactory> make_video_encoder_factory(std::string render_node);
// The stack's decoders; the screen's H.264 format comes first among the formats they declare.
std::unique_ptr<::webrtc::VideoDecoderFactory> make_video_decoder_factory();

}  // namespace velorn::core::link::rtc::detail
