#pragma once
// When a capture's track leaves H.264 for VP8. Both ends being this program, a viewer that names VP8
// in its request (codecs bit 4) can take it; the track switches once, for the rest of the capture,
// when the software H.264 encoder has been held below the picture rate under motion for 3 s: the
// producer pushes at least 15 pictures a second, the encoder makes fewer than 85% of
// min(pushed, requested fps), and encoding is the cause (the stack reports a CPU limit, or a picture
// takes at least 80% of the frame interval to encode). A hardware encoder, a still screen and a rate
// held down by the bitrate never switch. Runs on the screen actor's thread.

#include <chrono>
#include <cstdint>
#include <optional>

#include "app/src/link/media/screen/records.hpp"
#include "core/src/link/media_tx/media_sender.hpp"

namespace velorn::app::link::media::screen {

inline constexpr std::chrono::seconds k_codec_switch_after{3};

struct CodecSwitch {
    bool switched = false;
    std::optional<std::chrono::steady_clock::time_point> held_since;
};

// Whether these figures show the encoder held below the picture rate.
bool encoder_held(const core::link::media_tx::EncoderFigures& f, std::uint32_t fps);

// One reading of the track's figures; true once: switch the track to VP8 now.
bool codec_switch_due(CodecSwitch& state, const core::link::media_tx::EncoderFigures& f,
                      bool viewer_takes_vp8, std::uint32_t fps, std::chrono::steady_clock::time_point now);

}  // namespace velorn::app::link::media::screen
