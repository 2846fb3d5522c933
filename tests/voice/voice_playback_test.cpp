// The speaker handler: prebuffering, gains, deafening, clipping, every channel, and that every sample
// taken from a member's queue reaches the speaker at any device rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "app/src/voice/playback.hpp"

namespace velorn::app::voice {
namespace voice_playback_test {

struct Rig {
    std::shared_ptr<VoiceAudioState> audio = std::make_shared<VoiceAudioState>();
    VoicePlayback playback;
    Rig(std::uint16_t channels, std::uint32_t rate) : playback(audio, channels, rate) {}
    void queue(const std::string& id, std::size_t n, float value, float gain = 1.0f) {
        auto& m = audio->members[id];
        m.gain = gain;
        for (std::size_t i = 0; i < n; ++i) m.queue.push_back(value);
    }
    std::vector<float> block(std::size_t samples) {
        std::vector<float> b(samples, -9.0f);
        playback.on_block(b);
        return b;
    }
    std::size_t left(const std::string& id) { return audio->members[id].queue.size(); }
};

TEST(VoicePlayback, MembersWaitForTheirPrebuffer) {
    Rig r(1, 48000);
    r.queue("a", k_voice_prebuffer - 1, 0.5f);
    EXPECT_EQ(r.block(480), std::vector<float>(480, 0.0f));
    EXPECT_EQ(r.left("a"), k_voice_prebuffer - 1);
    r.queue("a", 1, 0.5f);
    EXPECT_EQ(r.block(480), std::vector<float>(480, 0.5f));
    EXPECT_EQ(r.left("a"), k_voice_prebuffer - 480);  // exactly one block taken
    // running dry inside a block: what is left plays, then silence until the prebuffer is full again
    r.audio->members["a"].queue.resize(100);
    const auto dry = r.block(480);
    EXPECT_EQ(std::vector<float>(dry.begin(), dry.begin() + 100), std::vector<float>(100, 0.5f));
    EXPECT_EQ(std::vector<float>(dry.begin() + 100, dry.end()), std::vector<float>(380, 0.0f));
    EXPECT_FALSE(r.audio->members["a"].playing);
    r.queue("a", 1000, 0.5f);
    EXPECT_EQ(r.block(480), std::vector<float>(480, 0.0f));
}

TEST(VoicePlayback, MixGainsClipAndChannels) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<std::pair<float, float>> members;  // value, gain
        float heard;
    };
    const std::vector<Case> cases{
        {"two members add up", {{0.25f, 1.0f}, {0.125f, 2.0f}}, 0.5f},
        {"above full scale clips", {{0.8f, 1.0f}, {0.8f, 1.0f}}, 1.0f},
        {"below full scale clips", {{-0.8f, 1.0f}, {-0.8f, 1.0f}}, -1.0f},
        {"a muted member", {{0.5f, 0.0f}}, 0.0f},
        {"an infinite gain", {{0.5f, inf}}, 1.0f},
        {"a gain that is not a number", {{0.5f, std::nanf("")}}, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r(6, 48000);
        int n = 0;
        for (const auto& [value, gain] : c.members) r.queue("m" + std::to_string(n++), 4000, value, gain);
        // five whole frames of six channels and one short group
        EXPECT_EQ(r.block(6 * 5 + 4), std::vector<float>(34, c.heard));
    }
}

TEST(VoicePlayback, DeafenedPlaysSilenceAndKeepsQueues) {
    Rig r(2, 44100);
    r.queue("a", 5000, 0.5f);
    r.audio->deafened = true;
    EXPECT_EQ(r.block(882), std::vector<float>(882, 0.0f));
    EXPECT_EQ(r.left("a"), 5000u);
}

TEST(VoicePlayback, ManyMembersMuted) {
    Rig r(1, 48000);
    for (int i = 0; i < 255; ++i) r.queue("m" + std::to_string(i), 3000, 0.5f, 0.0f);
    EXPECT_EQ(r.block(480), std::vector<float>(480, 0.0f));
}

TEST(VoicePlayback, NoSampleIsDroppedAtAnyDeviceRate) {
    for (const std::uint32_t rate : {48000u, 44100u, 96000u, 22050u}) {
        SCOPED_TRACE(rate);
        Rig r(2, rate);
        // a ramp rising by one step per 48 kHz sample
        constexpr float step = 1.0f / 65536;
        auto& m = r.audio->members["a"];
        for (int i = 0; i < 16000; ++i) m.queue.push_back(static_cast<float>(i) * step);
        std::vector<float> heard;
        const std::size_t frames = rate / 100 + 3;
        std::size_t taken = 0;
        while (r.left("a") > 0) {
            const auto before = r.left("a");
            const auto b = r.block(frames * 2);
            taken += before - r.left("a");
            for (std::size_t k = 0; k < frames; ++k) {
                ASSERT_EQ(b[2 * k], b[2 * k + 1]);
                heard.push_back(b[2 * k]);
            }
        }
        // the ramp is heard without jumps: between neighbouring outputs it rises by at most one
        // conversion step (48000 / rate input samples), plus one input sample where a block's last
        // sample was held, so nothing taken out was skipped
        const float held = rate == 48000 ? 0.0f : 1.0f;
        const float most = step * (48000.0f / static_cast<float>(rate) + held) * 1.01f;
        const auto top = static_cast<std::size_t>(std::max_element(heard.begin(), heard.end()) - heard.begin());
        for (std::size_t k = 1; k <= top; ++k) {
            ASSERT_GE(heard[k], heard[k - 1]) << k;
            ASSERT_LE(heard[k] - heard[k - 1], most) << k;
        }
        // and reaches the ramp's end
        EXPECT_NEAR(heard[top], 15999 * step, most);
        EXPECT_EQ(taken, 16000u);
    }
}

}  // namespace voice_playback_test
}  // namespace velorn::app::voice
