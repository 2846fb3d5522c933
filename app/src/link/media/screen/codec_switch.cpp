#include "app/src/link/media/screen/codec_switch.hpp"

#include <algorithm>

namespace velorn::app::link::media::screen {

namespace mt = core::link::media_tx;

bool encoder_held(const mt::EncoderFigures& f, std::uint32_t fps) {
    if (f.codec != mt::VideoCodec::H264 || !f.software || fps == 0) return false;
    if (f.input_fps < 15) return false;
    const double rate = std::min(f.input_fps, static_cast<double>(fps));
    if (f.encoded_fps >= 0.85 * rate) return false;
    return f.cpu_limited || f.encode_ms >= 0.8 * 1000.0 / rate;
}

bool codec_switch_due(CodecSwitch& state, const mt::EncoderFigures& f, bool viewer_takes_vp8,
                      std::uint32_t fps, std::chrono::steady_clock::time_point now) {
    if (state.switched || !viewer_takes_vp8 || !encoder_held(f, fps)) {
        state.held_since.reset();
        return false;
    }
    if (!state.held_since) state.held_since = now;
    if (now - *state.held_since < k_codec_switch_after) return false;
    state.switched = true;
    state.held_since.reset();
    return true;
}

}  // namespace velorn::app::link::media::screen
