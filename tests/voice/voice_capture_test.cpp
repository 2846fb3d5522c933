// The microphone handler fed with device blocks: mono mix-down, level, framing, the gate, muting and
// the packets it hands to the sender.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "app/src/voice/capture.hpp"
#include "app/src/voice/ulaw.hpp"

namespace velorn::app::voice {
namespace voice_capture_test {

struct Rig {
    std::shared_ptr<VoiceAudioState> audio = std::make_shared<VoiceAudioState>();
    std::vector<VoiceBytes> packets;
    VoiceCapture capture;
    Rig(std::uint16_t channels, std::uint32_t rate)
        : capture(audio, [this](VoiceBytes&& p) { packets.push_back(std::move(p)); }, channels, rate) {}
};

std::vector<float> tone(std::size_t frames, std::uint16_t channels, double rate, float amplitude, std::size_t from = 0) {
    std::vector<float> out;
    for (std::size_t i = from; i < from + frames; ++i) {
        const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 * double(i) / rate));
        for (std::uint16_t c = 0; c < channels; ++c) out.push_back(v);
    }
    return out;
}

TEST(VoiceCapture, DownmixDividesEveryGroupByTheChannelCount) {
    std::vector<float> mono;
    voice_downmix(std::vector<float>{0.2f, 0.4f, -1.0f, 1.0f, 0.6f}, 2, mono);
    EXPECT_EQ(mono, (std::vector<float>{0.3f, 0.0f, 0.3f}));
    voice_downmix(std::vector<float>{1, 1, 1, 1, 1, 1, 3}, 6, mono);
    EXPECT_EQ(mono, (std::vector<float>{1.0f, 0.5f}));
    voice_downmix(std::vector<float>{1, 2}, 0, mono);
    EXPECT_TRUE(mono.empty());
}

TEST(VoiceCapture, SilenceSendsNothing) {
    Rig r(1, 48000);
    r.audio->level = 0.5f;
    for (int i = 0; i < 10; ++i) r.capture.on_block(std::vector<float>(480, 0.0f));
    EXPECT_TRUE(r.packets.empty());
    EXPECT_EQ(r.audio->level.load(), 0.0f);
    EXPECT_EQ(r.audio->seq.load(), 0);
}

TEST(VoiceCapture, FramesPassTheGateByTheirOwnLevel) {
    struct Case {
        float amplitude;
        bool sent;
    };
    for (const auto& c : {Case{0.0081f, true}, Case{0.0079f, false}, Case{1.0f, true}, Case{-1.0f, true}}) {
        Rig r(1, 48000);
        r.capture.on_block(std::vector<float>(960, c.amplitude));
        EXPECT_EQ(r.packets.size(), c.sent ? 1u : 0u) << c.amplitude;
        EXPECT_NEAR(r.audio->level.load(), std::fabs(c.amplitude), 1e-4 * std::fabs(c.amplitude));
    }
    // a frame whose level is not a number is sent
    Rig nan(1, 48000);
    std::vector<float> block(960, 0.0f);
    block[5] = std::nanf("");
    nan.capture.on_block(block);
    ASSERT_EQ(nan.packets.size(), 1u);
    EXPECT_EQ(nan.packets[0][3 + 5], 0xFF);
}

TEST(VoiceCapture, PacketsCarrySequenceAndSamples) {
    Rig r(2, 48000);
    r.audio->seq = 65535;
    const auto block = tone(960 * 2 + 100, 2, 48000, 0.5f);
    r.capture.on_block(block);
    ASSERT_EQ(r.packets.size(), 2u);
    for (std::size_t p = 0; p < 2; ++p) {
        const auto& packet = r.packets[p];
        ASSERT_EQ(packet.size(), k_voice_audio_packet);
        EXPECT_EQ(packet[0], 5);
        const std::uint16_t seq = p == 0 ? 65535 : 0;
        EXPECT_EQ(packet[1], seq >> 8);
        EXPECT_EQ(packet[2], seq & 0xFF);
        for (std::size_t i = 0; i < k_voice_frame_samples; ++i) {
            const float l = block[2 * (p * 960 + i)], rr = block[2 * (p * 960 + i) + 1];
            ASSERT_EQ(packet[3 + i], voice_ulaw_encode((l + rr) / 2)) << i;
        }
    }
    EXPECT_EQ(r.audio->seq.load(), 1);
    // the 100 samples left over start the next frame
    r.capture.on_block(tone(860, 2, 48000, 0.5f, 960 * 2 + 100));
    ASSERT_EQ(r.packets.size(), 3u);
    EXPECT_EQ(r.packets[2][3], voice_ulaw_encode(block[2 * 1920]));
}

TEST(VoiceCapture, MutedKeepsTheLevelAndSendsNothing) {
    Rig r(1, 48000);
    r.audio->muted = true;
    r.capture.on_block(std::vector<float>(960 * 3, 0.25f));
    EXPECT_TRUE(r.packets.empty());
    EXPECT_EQ(r.audio->seq.load(), 0);
    EXPECT_FLOAT_EQ(r.audio->level.load(), 0.25f);
    // frames cut while muted are gone, not sent late
    r.audio->muted = false;
    r.capture.on_block(std::vector<float>(100, 0.25f));
    EXPECT_TRUE(r.packets.empty());
}

TEST(VoiceCapture, OtherDeviceRatesGiveFiftyFramesASecond) {
    for (const std::uint32_t rate : {44100u, 96000u, 16000u}) {
        Rig r(6, rate);
        const std::size_t block = rate / 100 + 7;  // blocks that do not line up with frames
        for (std::size_t fed = 0; fed < rate; fed += block) {
            r.capture.on_block(tone(std::min<std::size_t>(block, rate - fed), 6, rate, 0.5f, fed));
        }
        EXPECT_NEAR(static_cast<double>(r.packets.size()), 50.0, 1.0) << rate;
    }
}

}  // namespace voice_capture_test
}  // namespace velorn::app::voice
