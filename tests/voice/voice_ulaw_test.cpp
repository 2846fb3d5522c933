// µ-law: every code's value, the encoder's decisions at its edges, and what it makes of values that
// are not samples.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/voice/ulaw.hpp"

namespace velorn::app::voice {
namespace voice_ulaw_test {

TEST(VoiceUlaw, DecodeTableKnownValues) {
    const auto t = voice_ulaw_decode_table();
    struct Case {
        std::uint8_t code;
        int linear;  // on the 16-bit scale
    };
    for (const auto& c : {Case{0x00, -32124}, Case{0x01, -31100}, Case{0x0F, -16764}, Case{0x10, -15996},
                          Case{0x70, -120}, Case{0x7E, -8}, Case{0x7F, 0}, Case{0x80, 32124}, Case{0x8F, 16764},
                          Case{0xF0, 120}, Case{0xFE, 8}, Case{0xFF, 0}}) {
        EXPECT_EQ(t[c.code], static_cast<float>(c.linear) / 32768.0f) << int(c.code);
    }
}

TEST(VoiceUlaw, EveryCodeIsSymmetricOrderedAndEncodesBack) {
    const auto t = voice_ulaw_decode_table();
    for (unsigned b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // the two halves mirror each other
        EXPECT_EQ(t[b], -t[b ^ 0x80]);
        // values rise from 0x00 to 0x7F and fall from 0x80 to 0xFF
        if (b != 0x7F && b != 0xFF) {
            if (b < 0x80) EXPECT_LT(t[b], t[b + 1]);
            else EXPECT_GT(t[b], t[b + 1]);
        }
        // every value encodes to its own code; the negative zero 0x7F comes back as 0xFF
        EXPECT_EQ(voice_ulaw_encode(t[b]), b == 0x7F ? 0xFF : b);
    }
}

TEST(VoiceUlaw, EncoderEdges) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x;
        std::uint8_t code;
    };
    for (const auto& c : {
             Case{0.0f, 0xFF}, Case{-0.0f, 0xFF}, Case{1.0f, 0x80}, Case{-1.0f, 0x00},
             Case{2.5f, 0x80}, Case{-7.0f, 0x00}, Case{inf, 0x80}, Case{-inf, 0x00}, Case{nan, 0xFF},
             // 3.5 on the 16-bit scale rounds away from zero to 4, the first step of the finest segment
             Case{3.5f / 32768, 0xFE}, Case{-3.5f / 32768, 0x7E}, Case{3.0f / 32768, 0xFF},
             // 32635 is the last value below the clip; above it everything is the top code
             Case{32635.0f / 32768, 0x80}, Case{32000.0f / 32768, 0x80}, Case{31000.0f / 32768, 0x81},
         }) {
        EXPECT_EQ(voice_ulaw_encode(c.x), c.code) << c.x;
    }
}

}  // namespace voice_ulaw_test
}  // namespace velorn::app::voice
