#pragma once
// The video decoder factory of the engine: it offers the formats of the factory it wraps, but its H.264
// and VP8 decoders decode nothing. Received video leaves through the tracks' encoded sinks (remote_video.hpp)
// and is decoded by the page, so decoding it here too would only spend a core.

#include <memory>

#include "core/src/link/rtc/internal.hpp"

namespace velorn::core::link::rtc::detail {

std::unique_ptr<::webrtc::VideoDecoderFactory> make_passthrough_decoder_factory(
    std::unique_ptr<::webrtc::VideoDecoderFactory> formats);

}  // namespace velorn::core::link::rtc::detail
