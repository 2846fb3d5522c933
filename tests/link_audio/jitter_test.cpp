// Jitter buffer: priming, fade-in, underrun, overflow trim, drift correction and target adaptation.

#include <gtest/gtest.h>

#include "app/src/link/media/audio/jitter.hpp"

namespace jitter_test {

using namespace velorn::app::link::media::audio;

// `frames` mono frames whose values count up from `first` (so the played order is visible).
std::vector<float> ramp(std::size_t frames, float first = 1.0f) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i) s[i] = first + static_cast<float>(i);
    return s;
}

TEST(LinkAudioJitter, NewBufferPlaysSilence) {
    JitterBuffer jb(2, 480, 480, 5760);
    std::vector<float> out(960, 7.0f);
    EXPECT_FALSE(jitter_pull(jb, out));
    for (const float x : out) EXPECT_EQ(x, 0.0f);
}

TEST(LinkAudioJitter, PrimesAtTargetAndFadesIn) {
    JitterBuffer jb(1, 480, 480, 5760);
    const std::vector<float> ones(480, 1.0f);
    jitter_push(jb, ones);
    std::vector<float> out(480);
    EXPECT_TRUE(jitter_pull(jb, out));
    EXPECT_TRUE(jb.primed);
    for (std::size_t f = 0; f < 240; ++f) EXPECT_EQ(out[f], 1.0f - static_cast<float>(239 - f) / 240.0f) << f;
    EXPECT_NEAR(out[0], 1.0f / 240.0f, 1e-8f);
    EXPECT_EQ(out[239], 1.0f);
    EXPECT_EQ(out[479], 1.0f);
}

TEST(LinkAudioJitter, UnderrunMidBlockHoldsAndFades) {
    JitterBuffer jb(2, 480, 480, 1000);
    const std::vector<float> full(2 * 480, 0.5f);
    jitter_push(jb, full);
    std::vector<float> out(2 * 240);
    ASSERT_TRUE(jitter_pull(jb, out));  // the fade-in
    jitter_push(jb, std::vector<float>(2 * 10, 0.5f));
    std::vector<float> block(2 * 600);
    EXPECT_TRUE(jitter_pull(jb, block));
    // The queued frames play (with the repeats of the drift correction), then the last frame decays
    // by 0.981 per frame.
    std::size_t f = 0;
    while (f < 600 && block[2 * f] == 0.5f) ++f;
    ASSERT_GE(f, 250u);
    ASSERT_LT(f, 260u);
    EXPECT_EQ(block[2 * f], 0.5f * 0.981f);
    EXPECT_EQ(block[2 * (f + 1) + 1], 0.5f * 0.981f * 0.981f);
    EXPECT_FALSE(jb.primed);
    EXPECT_EQ(jb.target, 1000u);  // raised by 960, capped at the maximum
    EXPECT_EQ(jb.fade_in, 240u);
    // Still filling: 480 frames queued do not reach the new target.
    jitter_push(jb, full);
    std::vector<float> again(2 * 100);
    jitter_pull(jb, again);
    EXPECT_FALSE(jb.primed);
    EXPECT_LT(again[0], 0.5f * 0.981f);
}

TEST(LinkAudioJitter, OverflowKeepsTheNewestTarget) {
    JitterBuffer jb(1, 480, 480, 5760);
    for (int i = 0; i < 20; ++i) {
        jitter_push(jb, ramp(480, static_cast<float>(i * 480)));
        if ((i + 1) * 480 <= 3840) {
            ASSERT_EQ(jb.queue.size(), static_cast<std::size_t>((i + 1) * 480));
        }
    }
    ASSERT_EQ(jb.queue.size(), 1920u);  // trimmed to 480 at the 9th and 17th pushes
    JitterBuffer once(1, 480, 480, 5760);
    for (int i = 0; i < 9; ++i) jitter_push(once, ramp(480, static_cast<float>(i * 480)));
    ASSERT_EQ(once.queue.size(), 480u);
    EXPECT_EQ(once.queue.front(), 8.0f * 480.0f);
    // A trailing partial frame is not queued.
    JitterBuffer st(2, 480, 480, 5760);
    jitter_push(st, std::vector<float>(5, 1.0f));
    EXPECT_EQ(st.queue.size(), 4u);
}

TEST(LinkAudioJitter, DriftCorrectionEveryHundredFrames) {
    struct Case {
        const char* name;
        std::size_t queued;  // frames queued before the pull, target 480
        float expect_at_100;  // output frame index 99 (the 100th produced)
    };
    // Frame values equal their queue position + 1; the fade-in is spent first so values are exact.
    const Case cases[] = {
        {"far above target skips one", 480 + 960 + 200, 101.0f},
        {"near target plays in order", 480 + 100, 100.0f},
    };
    for (const auto& c : cases) {
        JitterBuffer jb(1, 480, 480, 5760);
        jb.fade_in = 0;
        jitter_push(jb, ramp(c.queued));
        std::vector<float> out(100);
        ASSERT_TRUE(jitter_pull(jb, out));
        EXPECT_EQ(out[99], c.expect_at_100) << c.name;
        EXPECT_EQ(out[98], 99.0f) << c.name;
    }
    // Below half the target the 100th frame repeats the last one and consumes nothing.
    JitterBuffer low(1, 480, 480, 5760);
    low.fade_in = 0;
    jitter_push(low, ramp(480));
    std::vector<float> first(300);
    ASSERT_TRUE(jitter_pull(low, first));  // the 300th frame finds 181 queued, below 240: a repeat
    EXPECT_EQ(first[298], 299.0f);
    EXPECT_EQ(first[299], 299.0f);
    ASSERT_EQ(low.queue.size(), 181u);
    std::vector<float> next(100);
    ASSERT_TRUE(jitter_pull(low, next));
    EXPECT_EQ(next[0], 300.0f);
    EXPECT_EQ(next[98], 398.0f);
    EXPECT_EQ(next[99], 398.0f);
    EXPECT_EQ(low.queue.size(), 82u);
}

TEST(LinkAudioJitter, WindowRaisesWhenNearlyDry) {
    JitterBuffer jb(1, 480, 480, 5760);
    jb.fade_in = 0;
    // Each pull of 480 leaves 50 frames queued: never an underrun, always at most 95.
    jitter_push(jb, ramp(530));
    std::vector<float> out(480);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(jitter_pull(jb, out));
        ASSERT_TRUE(jb.primed) << i;
        if (i == 98) {
            EXPECT_EQ(jb.target, 480u);
        }
        jitter_push(jb, ramp(480));
    }
    EXPECT_EQ(jb.target, 960u);  // raised once, at the end of the first second
}

TEST(LinkAudioJitter, WindowWithUnderrunDoesNotRaiseAgain) {
    JitterBuffer jb(1, 480, 480, 5760);
    jitter_push(jb, ramp(480));
    std::vector<float> out(960);
    jitter_pull(jb, out);  // underruns: target 1440
    ASSERT_EQ(jb.target, 1440u);
    std::vector<float> rest(48000 - 960);
    for (std::size_t i = 0; i < 1; ++i) jitter_pull(jb, rest);
    EXPECT_EQ(jb.target, 1440u);
    EXPECT_FALSE(jb.late_in_window);  // the window closed
}

TEST(LinkAudioJitter, TargetFallsAfterTenStableSeconds) {
    JitterBuffer jb(1, 1440, 480, 5760);
    jb.fade_in = 0;
    jitter_push(jb, ramp(1440 + 960));
    std::vector<float> out(480);
    std::vector<unsigned> targets;
    for (int i = 0; i < 100 * 14; ++i) {
        jitter_push(jb, ramp(480));
        ASSERT_TRUE(jitter_pull(jb, out));
        if ((i + 1) % 100 == 0) targets.push_back(jb.target);
    }
    // Ten seconds at 1440, then 240 frames less per window down to the minimum.
    EXPECT_EQ(targets[8], 1440u);
    EXPECT_EQ(targets[9], 1200u);
    EXPECT_EQ(targets[10], 1200u);
    EXPECT_GE(targets.back(), 480u);
}

TEST(LinkAudioJitter, BlockSmallerThanAFrameWritesNothing) {
    JitterBuffer jb(2, 480, 480, 5760);
    jitter_push(jb, std::vector<float>(960, 0.3f));
    std::vector<float> prime(2);
    ASSERT_TRUE(jitter_pull(jb, prime));
    std::vector<float> one(1, 9.0f);
    EXPECT_TRUE(jitter_pull(jb, one));
    EXPECT_EQ(one[0], 9.0f);
}

TEST(LinkAudioJitter, LateNoteRaisesOncePerWindow) {
    JitterBuffer jb(2, 480, 480, 5760);
    jitter_note_late(jb);
    jitter_note_late(jb);
    EXPECT_EQ(jb.target, 960u);
    EXPECT_TRUE(jb.late_in_window);
}

}  // namespace jitter_test
