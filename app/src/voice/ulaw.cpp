#include "app/src/voice/ulaw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velorn::app::voice {

std::uint8_t voice_ulaw_encode(float sample) {
    const float x = std::isnan(sample) ? sample : std::clamp(sample, -1.0f, 1.0f);
    const unsigned sign = x < 0 ? 1 : 0;
    const float scaled = std::fabs(x) * 32768.0f;
    unsigned m = std::isnan(scaled) ? 0u : static_cast<unsigned>(std::lround(scaled));
    m = std::min(m, 32635u) + 132u;
    const unsigned e = static_cast<unsigned>(std::bit_width(m)) - 1u - 7u;
    const unsigned mantissa = (m >> (e + 3)) & 0x0F;
    return static_cast<std::uint8_t>(~(sign * 128 + e * 16 + mantissa));
}

VoiceUlawTable voice_ulaw_decode_table() {
    VoiceUlawTable table{};
    for (unsigned b = 0; b < 256; ++b) {
        const unsigned u = ~b & 0xFF;
        const unsigned e = (u >> 4) & 7;
        const int t = static_cast<int>(((u & 0x0F) * 8 + 132) << e);
        const int v = (u & 0x80) ? 132 - t : t - 132;
        table[b] = static_cast<float>(v) / 32768.0f;
    }
    return table;
}

}  // namespace velorn::app::voice
