// Pitch-keeping splices: the exact crossfades of a cut and a repeat (also where the lag is shorter
// than the crossfade), and the lag the search picks for tones, silence and noise.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <random>

#include "app/src/link/media/audio/splice.hpp"

namespace splice_test {

using namespace velorn::app::link::media::audio;

float weight(unsigned f) {
    return 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * (static_cast<float>(f) + 0.5f) / 240.0f);
}

// Stereo frames whose two channels differ and whose every sample differs from every other.
std::deque<float> distinct(std::size_t frames) {
    std::deque<float> q;
    for (std::size_t f = 0; f < frames; ++f) {
        q.push_back(static_cast<float>(f) * 0.001f);
        q.push_back(-static_cast<float>(f) * 0.002f - 1.0f);
    }
    return q;
}

TEST(LinkAudioSplice, CutAndRepeatCrossfadeExactly) {
    for (const unsigned lag : {96u, 239u, 240u, 480u, 960u}) {
        SCOPED_TRACE(lag);
        const std::size_t frames = lag + 240 + 100;
        const auto x = distinct(frames);
        SpliceScratch scratch;

        auto cut = x;
        splice_remove(cut, 2, lag, scratch);
        ASSERT_EQ(cut.size(), 2 * (frames - lag));
        for (unsigned f = 0; f < 240; ++f)
            for (unsigned c = 0; c < 2; ++c)
                ASSERT_FLOAT_EQ(cut[2 * f + c], x[2 * f + c] * (1.0f - weight(f)) + x[2 * (lag + f) + c] * weight(f))
                    << f;
        for (std::size_t i = 2 * 240; i < cut.size(); ++i) ASSERT_EQ(cut[i], x[i + 2 * lag]) << i;

        auto twice = x;
        splice_repeat(twice, 2, lag, scratch);
        ASSERT_EQ(twice.size(), 2 * (frames + lag));
        for (std::size_t i = 0; i < 2 * lag; ++i) ASSERT_EQ(twice[i], x[i]) << i;
        for (unsigned f = 0; f < 240; ++f)
            for (unsigned c = 0; c < 2; ++c)
                ASSERT_FLOAT_EQ(twice[2 * (lag + f) + c],
                                x[2 * (lag + f) + c] * (1.0f - weight(f)) + x[2 * f + c] * weight(f))
                    << f;
        for (std::size_t i = 2 * (lag + 240); i < twice.size(); ++i) ASSERT_EQ(twice[i], x[i - 2 * lag]) << i;
    }
}

TEST(LinkAudioSplice, TheLagFollowsTheSound) {
    auto tone = [](double hz, std::size_t frames) {
        std::deque<float> q;
        for (std::size_t i = 0; i < frames; ++i) q.push_back(static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * hz * i / 48000.0)));
        return q;
    };
    SpliceScratch scratch;
    struct Case {
        const char* name;
        double hz;
        unsigned max_lag;
        unsigned want;
        double periods;  // the lag it takes, in periods of the tone
        double within;   // frames: half a frame, one where a period is about the span compared
    };
    const Case cases[] = {
        {"440 Hz, all it may", 440.0, 960, 960, 8, 0.5},  // the longest whole number of periods that fits
        {"440 Hz, up to 500", 440.0, 960, 500, 4, 0.5},   // the longest not above what is wanted
        {"440 Hz, under one period", 440.0, 960, 100, 1, 0.5},  // the shortest that matches
        {"1 kHz", 1000.0, 500, 500, 10, 0.5},
        {"220 Hz", 220.0, 300, 300, 1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fit = splice_best_lag(tone(c.hz, c.max_lag + 240), 1, 96, c.max_lag, c.want, scratch);
        ASSERT_TRUE(fit);
        EXPECT_NEAR(fit->lag, c.periods * 48000.0 / c.hz, c.within);
        EXPECT_GT(fit->score, 0.999f);
        EXPECT_FALSE(fit->quiet);
    }
    // Silence splices anywhere: what is wanted, within the bounds.
    for (const auto& [want, lag] : {std::pair{500u, 500u}, {2000u, 960u}, {10u, 96u}}) {
        const auto quiet = splice_best_lag(std::deque<float>(2 * 1200, 0.0f), 2, 96, 960, want, scratch);
        ASSERT_TRUE(quiet);
        EXPECT_TRUE(quiet->quiet);
        EXPECT_EQ(quiet->lag, lag) << want;
    }
    // Noise has no period: nothing scores close.
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::deque<float> hiss;
    for (int i = 0; i < 1200; ++i) hiss.push_back(noise(gen));
    const auto rough = splice_best_lag(hiss, 1, 96, 960, 960, scratch);
    ASSERT_TRUE(rough);
    EXPECT_LT(rough->score, 0.5f);
    // Too little queued, or no lag to choose from.
    EXPECT_FALSE(splice_best_lag(tone(440.0, 1199), 1, 96, 960, 960, scratch));
    EXPECT_FALSE(splice_best_lag(tone(440.0, 2000), 1, 500, 400, 400, scratch));
}

}  // namespace splice_test
