// Mixer: sources, volume, on/off ramp, soft clip and hostile volumes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/link/media/audio/mixer.hpp"

namespace mixer_test {

using namespace velorn::app::link::media::audio;

TEST(LinkAudioMixer, NoSourcesMixesSilence) {
    AudioMixer m;
    EXPECT_TRUE(audio_mixer_is_empty(m));
    std::vector<float> out(960, 3.0f);
    audio_mixer_mix(m, out);
    for (const float x : out) EXPECT_EQ(x, 0.0f);
}

TEST(LinkAudioMixer, SourcePlaysFromTargetWithFadeIn) {
    AudioMixer m;
    audio_mixer_open_source(m, 7, 10, 1.0f, true);
    std::vector<float> out(2 * 480);
    audio_mixer_feed(m, 7, std::vector<float>(2 * 479, 0.5f), 2);
    audio_mixer_mix(m, out);
    EXPECT_EQ(out[0], 0.0f);  // 479 frames: still filling
    audio_mixer_feed(m, 7, std::vector<float>(2 * 480, 0.5f), 2);
    audio_mixer_mix(m, out);
    EXPECT_NEAR(out[0], 0.5f / 240.0f, 1e-8f);
    EXPECT_NEAR(out[1], 0.5f / 240.0f, 1e-8f);
    EXPECT_EQ(out[2 * 300], 0.5f);
    // Mono is played on both channels.
    audio_mixer_open_source(m, 8, 10, 1.0f, true);
    audio_mixer_close_source(m, 7);
    audio_mixer_feed(m, 8, std::vector<float>(480, 0.25f), 1);
    audio_mixer_mix(m, out);
    EXPECT_EQ(out[2 * 479], 0.25f);
    EXPECT_EQ(out[2 * 479 + 1], 0.25f);
    audio_mixer_close_source(m, 8);
    audio_mixer_close_source(m, 99);
    EXPECT_TRUE(audio_mixer_is_empty(m));
}

TEST(LinkAudioMixer, TargetsFollowTheRequestedDelay) {
    struct Case {
        std::uint32_t ms;
        unsigned target;
        unsigned max_target;
    };
    const Case cases[] = {{0, 480, 5760}, {10, 480, 5760}, {60, 2880, 5760}, {200, 9600, 9600}};
    for (const auto& c : cases) {
        AudioMixer m;
        audio_mixer_open_source(m, 1, c.ms, 1.0f, true);
        const auto& jb = m.sources.at(1).jitter;
        EXPECT_EQ(jb.target, c.target) << c.ms;
        EXPECT_EQ(jb.min_target, c.target) << c.ms;
        EXPECT_EQ(jb.max_target, c.max_target) << c.ms;
    }
}

TEST(LinkAudioMixer, VolumesAreClampedAndNeverNonFinite) {
    struct Case {
        float in;
        float stored;
    };
    const Case cases[] = {{3.0f, 2.0f},
                          {-1.0f, 0.0f},
                          {0.5f, 0.5f},
                          {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                          {std::numeric_limits<float>::infinity(), 0.0f},
                          {-std::numeric_limits<float>::infinity(), 0.0f}};
    for (const auto& c : cases) {
        AudioMixer m;
        audio_mixer_open_source(m, 1, 10, c.in, true);
        EXPECT_EQ(m.sources.at(1).volume, c.stored) << c.in;
        audio_mixer_set_volume(m, 1, 1.0f);
        audio_mixer_set_volume(m, 1, c.in);
        EXPECT_EQ(m.sources.at(1).volume, c.stored) << c.in;
        audio_mixer_feed(m, 1, std::vector<float>(2 * 960, 0.8f), 2);
        std::vector<float> out(2 * 960);
        audio_mixer_mix(m, out);
        for (const float x : out) ASSERT_TRUE(std::isfinite(x)) << c.in;
    }
    AudioMixer m;
    audio_mixer_set_volume(m, 5, 1.0f);  // no such source: ignored
    EXPECT_TRUE(audio_mixer_is_empty(m));
}

TEST(LinkAudioMixer, SoftClipTable) {
    struct Case {
        float in;
        float out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {{0.0f, 0.0f},    {0.9f, 0.9f},  {-0.9f, -0.9f}, {2.0f, 1.0f}, {-2.0f, -1.0f},
                          {1.0f, 0.9f + 0.1f * std::tanh(1.0f)},
                          {100.0f, 1.0f},  {std::numeric_limits<float>::infinity(), 1.0f}, {nan, 0.0f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(audio_soft_clip(c.in), c.out) << c.in;
    EXPECT_EQ(audio_soft_clip(2.0f), 1.0f);
    // Overload: two full-scale sources sum to 2.0 and come out at 1.0, never above.
    AudioMixer m;
    for (std::uint64_t k : {1u, 2u}) {
        audio_mixer_open_source(m, k, 10, 2.0f, true);
        audio_mixer_feed(m, k, std::vector<float>(2 * 960, 1.0f), 2);
    }
    std::vector<float> out(2 * 960);
    audio_mixer_mix(m, out);
    for (const float x : out) ASSERT_LE(std::fabs(x), 1.0f);
    EXPECT_EQ(out[2 * 900], 1.0f);
}

TEST(LinkAudioMixer, DisableRampsOutThenFlushes) {
    AudioMixer m;
    audio_mixer_open_source(m, 1, 10, 1.0f, true);
    audio_mixer_feed(m, 1, std::vector<float>(2 * 3000, 0.5f), 2);
    std::vector<float> out(2 * 480);
    audio_mixer_mix(m, out);  // the fade-in
    audio_mixer_set_enabled(m, 1, false);
    std::vector<float> ramp(2 * 1440);
    audio_mixer_mix(m, ramp);
    EXPECT_FLOAT_EQ(ramp[0], 0.5f * (1.0f - 1.0f / 1440.0f));
    EXPECT_NEAR(ramp[2 * 719], 0.25f, 0.001f);
    EXPECT_LT(ramp[2 * 1439], 0.001f);
    audio_mixer_mix(m, out);
    EXPECT_NEAR(out[0], 0.0f, 1e-5f);
    EXPECT_EQ(m.sources.at(1).gain, 0.0f);
    EXPECT_TRUE(m.sources.at(1).jitter.queue.empty());  // flushed once the gain reached 0
    // Enabled again: the gain ramps up, but the sound waits for a refill to the target.
    audio_mixer_set_enabled(m, 1, true);
    audio_mixer_mix(m, out);
    EXPECT_EQ(out[2 * 479], 0.0f);
    audio_mixer_feed(m, 1, std::vector<float>(2 * 480, 0.5f), 2);
    audio_mixer_mix(m, out);
    const float gain = m.sources.at(1).gain;
    EXPECT_GT(gain, 0.6f);
    EXPECT_LT(gain, 0.7f);
    EXPECT_NEAR(out[0], 0.5f / 240.0f * (481.0f / 1440.0f), 1e-6f);
}

TEST(LinkAudioMixer, ReopenDropsQueuedAudioAndLateNotesRaise) {
    AudioMixer m;
    audio_mixer_open_source(m, 1, 10, 1.0f, true);
    audio_mixer_feed(m, 1, std::vector<float>(2 * 960, 0.5f), 2);
    audio_mixer_open_source(m, 1, 10, 1.0f, true);
    EXPECT_TRUE(m.sources.at(1).jitter.queue.empty());
    audio_mixer_note_late(m, 1);
    audio_mixer_note_late(m, 1);
    audio_mixer_note_late(m, 2);
    EXPECT_EQ(m.sources.at(1).jitter.target, 960u);
    audio_mixer_feed(m, 2, std::vector<float>(8, 1.0f), 2);  // no such source: dropped
}

}  // namespace mixer_test
