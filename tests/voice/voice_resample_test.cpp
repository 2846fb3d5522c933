// The voice rate converter: interpolation inside a block, the last sample held up to the next block,
// the read position carried over, and long runs at the common device rates.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "app/src/voice/resample.hpp"

namespace velorn::app::voice {
namespace voice_resample_test {

TEST(VoiceResample, BlocksInSequence) {
    struct Case {
        const char* what;
        double step;
        std::vector<std::vector<float>> blocks;
        std::vector<float> out;
        double pos_after;
    };
    const std::vector<Case> cases{
        {"step 1 passes samples through", 1.0, {{0.1f, -0.2f, 0.3f}}, {0.1f, -0.2f, 0.3f}, 0.0},
        {"upsampling holds the last sample to the block's end", 0.5, {{0.0f, 1.0f}}, {0.0f, 0.5f, 1.0f, 1.0f}, 0.0},
        {"downsampling carries the position", 2.0, {{1, 2, 3, 4, 5}, {10, 20}}, {1, 3, 5, 20}, 1.0},
        {"an empty block changes nothing", 2.0, {{1, 2, 3}, {}, {7, 8}}, {1, 3, 8}, 1.0},
        {"a fraction across blocks", 0.75, {{0, 4}, {8, 8}}, {0, 3, 4, 8, 8, 8}, 0.5},
        {"a block shorter than the carried position", 3.0, {{1, 2}, {3}, {4, 5, 6, 7}}, {1, 4, 7}, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VoiceResampler rs{0.0, c.step};
        std::vector<float> out;
        for (const auto& b : c.blocks) voice_resample(rs, b, out);
        EXPECT_EQ(out, c.out);
        EXPECT_DOUBLE_EQ(rs.pos, c.pos_after);
    }
}

TEST(VoiceResample, StepsThatAreNotRatesProduceNothing) {
    for (const double step : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity()}) {
        VoiceResampler rs{0.0, step};
        std::vector<float> out;
        voice_resample(rs, std::vector<float>{1, 2, 3}, out);
        EXPECT_TRUE(out.empty()) << step;
        EXPECT_EQ(rs.pos, 0.0);
    }
}

TEST(VoiceResample, DeviceRatesOverOneSecond) {
    struct Case {
        double in_rate, out_rate;
        std::size_t block;  // device block in input samples
    };
    for (const auto& c : {Case{44100, 48000, 441}, Case{48000, 44100, 480}, Case{96000, 48000, 1024},
                          Case{16000, 48000, 160}, Case{48000, 22050, 333}}) {
        SCOPED_TRACE(c.in_rate);
        VoiceResampler rs{0.0, c.in_rate / c.out_rate};
        std::vector<float> out;
        std::vector<float> block(c.block);
        std::size_t fed = 0;
        while (fed < static_cast<std::size_t>(c.in_rate)) {
            const auto n = std::min(c.block, static_cast<std::size_t>(c.in_rate) - fed);
            block.resize(n);
            // a slow ramp: linear interpolation reproduces it exactly away from block ends
            for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(fed + i) / static_cast<float>(c.in_rate);
            voice_resample(rs, block, out);
            fed += n;
        }
        EXPECT_NEAR(static_cast<double>(out.size()), c.out_rate, 1.0);
        // every output lies on the ramp at its own time, within the held-sample error of one input step
        for (std::size_t k = 0; k < out.size(); ++k) {
            const double at = static_cast<double>(k) * c.in_rate / c.out_rate / c.in_rate;
            ASSERT_NEAR(out[k], at, 1.0 / c.in_rate + 1e-5) << k;
        }
    }
}

}  // namespace voice_resample_test
}  // namespace velorn::app::voice
