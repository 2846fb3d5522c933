// Opus settings, frame checks, decoding of hostile packets and the receive gap plan.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/src/link/media/audio/opus.hpp"
#include "app/src/link/media/audio/selftest.hpp"

namespace opus_test {

using namespace velorn::app::link::media::audio;
using enum DecodeStep;

std::vector<float> tone(std::size_t frames, unsigned channels, float hz, std::size_t start) {
    std::vector<float> s(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            s[f * channels + c] = 0.4f * std::sin(2.0f * std::numbers::pi_v<float> * hz * float(start + f) / 48000.0f);
    return s;
}

TEST(LinkAudioOpus, FrameLengthIsCheckedPerChannelCount) {
    struct Case {
        AudioKind kind;
        std::size_t len;
        const char* detail;  // empty: accepted
    };
    const Case cases[] = {
        {AudioKind::System, 960, ""},          {AudioKind::System, 961, "frame: len 961"},
        {AudioKind::System, 480, "frame: len 480"}, {AudioKind::Voice, 480, ""},
        {AudioKind::Voice, 960, "frame: len 960"},  {AudioKind::Voice, 0, "frame: len 0"},
    };
    for (const auto& c : cases) {
        auto enc = opus_encoder_new(c.kind);
        ASSERT_TRUE(enc);
        std::vector<float> samples(c.len, 0.1f);
        auto p = opus_encode_frame(*enc, samples, 1234);
        if (*c.detail == 0) {
            ASSERT_TRUE(p) << c.len;
            EXPECT_EQ(p->ts_us, 1234u);
            EXPECT_EQ(p->dur_us, 10000u);
            EXPECT_LE(p->data.size(), 1500u);
        } else {
            ASSERT_FALSE(p) << c.len;
            EXPECT_EQ(p.error().code, "audio_codec_failed");
            EXPECT_EQ(p.error().detail, c.detail);
        }
    }
}

// A tone survives the round trip at its frequency, for both kinds.
TEST(LinkAudioOpus, RoundTripKeepsTheTone) {
    for (const auto kind : {AudioKind::Voice, AudioKind::System}) {
        auto enc = opus_encoder_new(kind);
        auto dec = opus_decoder_new(kind);
        ASSERT_TRUE(enc && dec);
        const unsigned ch = enc->channels();
        EXPECT_EQ(dec->channels(), static_cast<int>(ch));
        std::vector<float> mono;
        for (std::size_t i = 0; i < 50; ++i) {
            auto p = opus_encode_frame(*enc, tone(480, ch, 1000.0f, i * 480), i * 10000);
            ASSERT_TRUE(p);
            const auto out = opus_decode_packet(*dec, p->data, false);
            ASSERT_EQ(out.size(), 480u * ch);
            for (std::size_t f = 0; f < 480; ++f) mono.push_back(out[f * ch]);
        }
        const std::span<const float> tail(mono.data() + 9600, 9600);
        EXPECT_GT(goertzel_power(tail, 48000, 1000.0f), 100.0f * goertzel_power(tail, 48000, 3000.0f));
    }
}

// Packets from a peer: whatever arrives, the decoder answers 10 ms per channel or the packet's length.
TEST(LinkAudioOpus, HostilePacketsDecodeToConcealment) {
    auto enc = opus_encoder_new(AudioKind::System);
    auto dec = opus_decoder_new(AudioKind::System);
    ASSERT_TRUE(enc && dec);
    auto good = opus_encode_frame(*enc, tone(480, 2, 440.0f, 0), 0);
    ASSERT_TRUE(good);
    std::vector<std::uint8_t> garbage(200);
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
    garbage[0] = 0xff;  // code 3, an invalid frame count
    std::vector<std::uint8_t> oversized(4000, 0x55);
    std::vector<std::uint8_t> long_frames = {0xfb, 0x3f};  // code 3 announcing 63 frames of 20 ms
    long_frames.resize(400, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        bool fec;
        std::size_t samples;
    };
    const Case cases[] = {
        {"empty", {}, false, 960},
        {"empty with fec", {}, true, 960},
        {"good", good->data, false, 960},
        {"good via fec", good->data, true, 960},
        {"garbage", garbage, false, 960},
        {"oversized", oversized, false, 960},
        {"too many frames", long_frames, false, 960},
        {"one byte", {0x00}, false, 960},
    };
    for (const auto& c : cases) {
        const auto out = opus_decode_packet(*dec, c.data, c.fec);
        EXPECT_EQ(out.size(), c.samples) << c.name;
        for (const float x : out) ASSERT_TRUE(std::isfinite(x)) << c.name;
    }
}

TEST(LinkAudioOpus, GapPlanTable) {
    struct Step {
        std::uint64_t ts;
        std::uint32_t dur;
        std::vector<DecodeStep> plan;
        std::uint64_t next_after;
        std::uint64_t late_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::uint64_t big = 3'600'000'000ull;  // an hour
    const std::uint64_t top = ~0ull;
    const Case cases[] = {
        {"steady then gaps",
         {{0, 10000, {Normal}, 10000, 0},
          {10000, 10000, {Normal}, 20000, 0},
          {20000, 10000, {Normal}, 30000, 0},
          {40000, 10000, {Fec, Normal}, 50000, 0},
          {90000, 10000, {Conceal, Conceal, Conceal, Fec, Normal}, 100000, 0},
          {160000, 10000, {Normal}, 170000, 0}}},
        {"slightly early is normal, more is late",
         {{100000, 10000, {Normal}, 110000, 0},
          {106000, 10000, {Normal}, 116000, 0},
          {110000, 10000, {}, 116000, 1},
          {116000, 10000, {Normal}, 126000, 1}}},
        {"a second back resyncs, exactly a second is late",
         {{2'000'000, 10000, {Normal}, 2'010'000, 0},
          {1'010'000, 10000, {}, 2'010'000, 1},
          {1'009'999, 10000, {Normal}, 1'019'999, 1}}},
        {"first packet is always normal", {{987'654'321, 10000, {Normal}, 987'664'321, 0}}},
        {"repeated packet is late", {{0, 10000, {Normal}, 10000, 0}, {0, 10000, {}, 10000, 1}}},
        {"zero duration counts as one", {{50, 0, {Normal}, 51, 0}, {51, 0, {Normal}, 52, 0}, {53, 0, {Fec, Normal}, 54, 0}}},
        {"a jump by hours is not bridged", {{0, 10000, {Normal}, 10000, 0}, {big, 10000, {Normal}, big + 10000, 0}}},
        {"time stamps at the top of the range",
         {{top - 5, 10000, {Normal}, top, 0}, {top, 10000, {Normal}, top, 0}, {0, 10000, {Normal}, 10000, 0}}},
    };
    for (const auto& c : cases) {
        RxGapState st;
        for (const auto& s : c.steps) {
            EXPECT_EQ(audio_rx_gap_check(st, s.ts, s.dur), s.plan) << c.name << " at " << s.ts;
            EXPECT_EQ(st.next_ts_us, s.next_after) << c.name << " at " << s.ts;
            EXPECT_EQ(st.late_count, s.late_after) << c.name << " at " << s.ts;
            EXPECT_TRUE(st.synced);
        }
    }
}

}  // namespace opus_test
