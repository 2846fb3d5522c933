// The self-test's tone, recording and verdict.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "app/src/link/media/audio/selftest.hpp"

namespace selftest_math_test {

using namespace velorn::app::link::media::audio;

std::vector<float> sine(std::size_t n, float hz, float amp, std::uint32_t rate = 48000) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = amp * std::sin(2.0f * std::numbers::pi_v<float> * hz * float(i) / float(rate));
    return s;
}

TEST(LinkAudioSelfTest, GoertzelFindsTheTone) {
    const auto s = sine(4800, 18000.0f, k_selftest_amplitude);
    const float p = goertzel_power(s, 48000, 18000.0f);
    EXPECT_NEAR(p, k_selftest_amplitude * k_selftest_amplitude / 4.0f, 1e-7f);
    EXPECT_LT(goertzel_power(s, 48000, 16500.0f), p / 1000.0f);
    EXPECT_EQ(goertzel_power({}, 48000, 18000.0f), 0.0f);
}

TEST(LinkAudioSelfTest, VerdictTable) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> burst(9600);
    for (float& x : burst) x = noise(rng);
    std::vector<float> tone_in_noise = sine(9600, 18000.0f, k_selftest_amplitude);
    for (std::size_t i = 0; i < tone_in_noise.size(); ++i) tone_in_noise[i] += burst[i];
    struct Case {
        const char* name;
        std::vector<float> rec;
        std::uint32_t rate;
        bool verdict;
    };
    const Case cases[] = {
        {"tone present", sine(14400, 18000.0f, k_selftest_amplitude), 48000, true},
        {"tone at 44.1 kHz", sine(13230, 18000.0f, k_selftest_amplitude, 44100), 44100, true},
        {"silence", std::vector<float>(14400, 0.0f), 48000, false},
        {"below the floor", sine(14400, 18000.0f, 0.0001f), 48000, false},
        {"broadband noise", burst, 48000, false},
        {"tone buried in noise", tone_in_noise, 48000, false},
        {"too short", sine(4799, 18000.0f, k_selftest_amplitude), 48000, false},
        {"just long enough", sine(4800, 18000.0f, k_selftest_amplitude), 48000, true},
    };
    for (const auto& c : cases) EXPECT_EQ(self_test_verdict(c.rec, c.rate), c.verdict) << c.name;
}

TEST(LinkAudioSelfTest, ToneStopsAfterThreeTenthsOfASecond) {
    SelfTestTone tone{2, 0, 48000 * 3 / 10, 48000};
    std::vector<float> buf(2 * 20000);
    self_test_tone_on_data(tone, buf);
    EXPECT_EQ(tone.frame, 20000u);
    EXPECT_EQ(buf[0], 0.0f);
    EXPECT_EQ(buf[2], buf[3]);
    EXPECT_NE(buf[2], 0.0f);
    for (std::size_t i = 2 * 14400; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0.0f) << i;
    EXPECT_NE(buf[2 * 14399 - 2], 0.0f);
    std::vector<float> tail(2 * 100, 1.0f);
    self_test_tone_on_data(tone, tail);
    for (const float x : tail) EXPECT_EQ(x, 0.0f);
    // The recording averages each frame; a short last chunk is averaged over the channel count.
    SelfTestRecording rec;
    rec.channels = 2;
    self_test_capture_on_data(rec, std::vector<float>{1.0f, 0.0f, 0.5f, 0.5f, 1.0f});
    EXPECT_EQ(rec.samples, (std::vector<float>{0.5f, 0.5f, 0.5f}));
}

}  // namespace selftest_math_test
