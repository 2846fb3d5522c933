#pragma once
// Linear-interpolation rate conversion of mono blocks, the read position carried across blocks and no
// interpolation across a block boundary.

#include <span>
#include <vector>

namespace velorn::app::voice {

struct VoiceResampler {
    double pos = 0.0;
    double step = 1.0;  // input samples per output sample
};

// Appends the resampled form of `in` to `out`; an empty block leaves the state unchanged, and so does a
// step that is not a positive finite number (no output).
void voice_resample(VoiceResampler& rs, std::span<const float> in, std::vector<float>& out);

}  // namespace velorn::app::voice
