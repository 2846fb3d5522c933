#include "app/src/voice/resample.hpp"

#include <cmath>

namespace velorn::app::voice {

void voice_resample(VoiceResampler& rs, std::span<const float> in, std::vector<float>& out) {
    const auto n = in.size();
    if (n == 0 || !(rs.step > 0.0) || !std::isfinite(rs.step)) return;
    const auto nd = static_cast<double>(n);
    while (rs.pos < nd) {
        const auto i = static_cast<std::size_t>(std::floor(rs.pos));
        const float s0 = in[i];
        const float s1 = i + 1 < n ? in[i + 1] : in[n - 1];
        const auto f = static_cast<float>(rs.pos - static_cast<double>(i));
        out.push_back(s0 + (s1 - s0) * f);
        rs.pos += rs.step;
    }
    rs.pos -= nd;
}

}  // namespace velorn::app::voice
