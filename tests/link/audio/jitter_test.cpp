// Jitter buffer: priming, fade-in, underrun, overflow trim, backlogs spliced to the target and target
// adaptation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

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
    // The queued frames play, then the last frame decays by 0.981 per frame.
    std::size_t f = 0;
    while (f < 600 && block[2 * f] == 0.5f) ++f;
    ASSERT_EQ(f, 250u);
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

// The frequency of a tone over each `window` frames of a mono recording, from the times of its
// upward zero crossings (interpolated between samples); none for a window with fewer than two.
std::vector<double> tone_frequencies(const std::vector<float>& x, std::size_t window) {
    std::vector<double> out;
    for (std::size_t w = 0; w + window <= x.size(); w += window) {
        double first = -1.0, last = -1.0;
        std::size_t crossings = 0;
        for (std::size_t i = w; i + 1 < w + window; ++i)
            if (x[i] < 0.0f && x[i + 1] >= 0.0f) {
                const double t = static_cast<double>(i) + static_cast<double>(-x[i]) / (x[i + 1] - x[i]);
                if (crossings++ == 0) first = t;
                last = t;
            }
        out.push_back(crossings < 2 ? 0.0 : static_cast<double>(crossings - 1) * 48000.0 / (last - first));
    }
    return out;
}

// A sender's 10 ms packets against a device that takes 5 ms blocks, 20 s of a 440 Hz tone: a backlog
// the network held back at the start, and senders whose clocks run fast or slow, are brought back
// towards the target by splices. The tone keeps its pitch and level in every 100 ms of it, and the
// buffer neither runs dry nor keeps the backlog.
TEST(LinkAudioJitter, BacklogsChangeWithoutAPitchChange) {
    struct Case {
        const char* name;
        std::size_t burst;     // frames queued beyond the target at the start
        std::size_t per_push;  // frames the sender delivers per 10 ms
    };
    const Case cases[] = {
        {"a burst held back at the start", 4800, 480},
        {"a sender 0.2 % fast", 0, 481},
        {"a sender 0.2 % slow", 0, 479},
    };
    constexpr unsigned target = 1920;
    constexpr double hz = 440.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer jb(2, target, target, 5760);
        std::uint64_t n = 0;  // the tone's next sample
        auto push = [&](std::size_t frames) {
            std::vector<float> s(2 * frames);
            for (std::size_t f = 0; f < frames; ++f, ++n)
                s[2 * f] = s[2 * f + 1] =
                    static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0));
            jitter_push(jb, s);
        };
        push(target + c.burst);
        std::vector<float> left;
        std::vector<float> block(2 * 240);
        std::size_t lowest = SIZE_MAX, highest_late = 0;
        for (int tick = 0; tick < 2000; ++tick) {
            if (tick > 0) push(c.per_push);
            for (int half = 0; half < 2; ++half) {
                ASSERT_TRUE(jitter_pull(jb, block));
                ASSERT_TRUE(jb.primed) << "ran dry at " << tick * 10 << " ms";
                for (std::size_t f = 0; f < 240; ++f) left.push_back(block[2 * f]);
                const std::size_t level = jb.queue.size() / 2;
                lowest = std::min(lowest, level);
                if (tick >= 300) highest_late = std::max(highest_late, level);
            }
        }
        const auto freqs = tone_frequencies(left, 4800);
        for (std::size_t w = 1; w < freqs.size(); ++w)  // the first holds the fade-in
            EXPECT_NEAR(freqs[w], hz, hz * 0.0005) << "at " << w * 100 << " ms";
        for (std::size_t w = 1; w + 1 < left.size() / 4800; ++w) {
            double power = 0.0;
            for (std::size_t i = w * 4800; i < (w + 1) * 4800; ++i) power += double{left[i]} * left[i];
            EXPECT_NEAR(10.0 * std::log10(power / 4800.0 / 0.125), 0.0, 0.2) << "level at " << w * 100 << " ms";
        }
        // From the third second on the backlog stays within a splice's reach of the target.
        EXPECT_LE(highest_late, target + k_jitter_excess + 480);
        EXPECT_GT(lowest, 0u);
    }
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
