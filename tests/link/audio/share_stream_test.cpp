// The sharing side's stream: the gate's fade frame by frame, the sending flag following the gate, the
// frames that wait together sent in one message, and the ends of the stream (stopped, capture ended, a
// frame that does not encode).

#include "app/src/link/audio/share_stream.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace share_stream_test {

using namespace velorn::app::link::audio;
namespace ma = velorn::app::link::media::audio;
namespace cr = velorn::core::link::caps_registry;

constexpr std::size_t k_stereo = 2 * ma::k_frame_samples;

std::vector<float> ones() { return std::vector<float>(k_stereo, 1.0f); }

TEST(ShareFade, TheGainMovesByThirdsWhileEachFrameRampsTowardsTheGate) {
    struct Step {
        bool gate;
        bool kept;
        float first;  // the frame's first pair
        float gain;   // stored after the frame
    };
    // Fade in from silence, then out again, then silence.
    const std::vector<Step> steps = {
        {true, true, 0.0f, 1.0f / 3},  {true, true, 1.0f / 3, 2.0f / 3}, {true, true, 2.0f / 3, 1.0f},
        {true, true, 1.0f, 1.0f},      {false, true, 1.0f, 2.0f / 3},    {false, true, 2.0f / 3, 1.0f / 3},
        {false, true, 1.0f / 3, 0.0f}, {false, false, 0.0f, 0.0f},
    };
    ShareFade fade;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        auto s = ones();
        EXPECT_EQ(share_fade_frame(fade, steps[i].gate, s), steps[i].kept);
        EXPECT_FLOAT_EQ(fade.gain, steps[i].gain);
        if (!steps[i].kept) continue;
        EXPECT_NEAR(s[0], steps[i].first, 1e-6);
        EXPECT_EQ(s[0], s[1]);
        // The ramp runs over the whole frame: the last pair is one step short of the gate.
        const float target = steps[i].gate ? 1.0f : 0.0f;
        EXPECT_NEAR(s[k_stereo - 1], steps[i].first + (target - steps[i].first) * 479.0f / 480.0f, 1e-5);
    }
    EXPECT_EQ(fade.gain, 0.0f);  // the clamps end exactly at silence
}

TEST(ShareFade, AGateReopenedDuringAFadeOutClimbsBackFromWhereItWas) {
    ShareFade fade{1.0f, true};
    auto s = ones();
    ASSERT_TRUE(share_fade_frame(fade, false, s));
    EXPECT_FLOAT_EQ(fade.gain, 2.0f / 3);
    s = ones();
    ASSERT_TRUE(share_fade_frame(fade, true, s));
    EXPECT_NEAR(s[0], 2.0f / 3, 1e-6);
    EXPECT_FLOAT_EQ(fade.gain, 1.0f);
}

// One stream over a queue filled beforehand; `on_packet` may change the gate between frames.
struct StreamRun {
    std::atomic<bool> gate{true};
    std::atomic<bool> stopped{false};
    ma::FrameQueue frames{64};
    std::vector<std::uint64_t> packets;
    std::vector<std::size_t> messages;  // packets per message
    std::vector<bool> sending;
    std::function<void(std::size_t)> on_packet;
    std::function<void(bool)> on_flag;

    std::optional<cr::Cap> go() {
        auto encoder = ma::opus_encoder_new(ma::AudioKind::System);
        EXPECT_TRUE(encoder.has_value());
        ShareStreamIo io;
        io.frames = &frames;
        io.gate = &gate;
        io.stopped = &stopped;
        io.encoder = &*encoder;
        io.send = [this](std::span<const ma::AudioPacket> message) {
            messages.push_back(message.size());
            for (const auto& p : message) {
                packets.push_back(p.ts_us);
                EXPECT_EQ(p.dur_us, 10'000u);
                EXPECT_FALSE(p.data.empty());
                if (on_packet) on_packet(packets.size());
            }
        };
        io.on_sending = [this](bool on) {
            sending.push_back(on);
            if (on_flag) on_flag(on);
        };
        return audio_share_stream(io);
    }
    void push(std::size_t n, std::size_t samples = k_stereo) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto at = packets_pushed++;
            ASSERT_TRUE(frames.try_send(ma::AudioFrame{std::vector<float>(samples, 0.25f), at * 10'000, 2}));
        }
    }
    std::uint64_t packets_pushed = 0;
};

cr::Reason reason_of(const std::optional<cr::Cap>& cap) {
    EXPECT_TRUE(cap.has_value());
    const auto* u = cap ? std::get_if<cr::CapUnsupported>(&*cap) : nullptr;
    EXPECT_NE(u, nullptr);
    return u ? u->reason : cr::Reason{};
}

TEST(ShareStream, ACaptureThatEndsMidShareEndsTheStreamAsAFailure) {
    StreamRun run;
    run.push(4);
    run.frames.close();
    const auto reason = reason_of(run.go());
    EXPECT_EQ(reason.code, "audio_capture_failed");
    EXPECT_EQ(reason.params, (cr::StringMap{{"detail", "capture_ended"}}));
    EXPECT_EQ(run.packets, (std::vector<std::uint64_t>{0, 10'000, 20'000, 30'000}));
    EXPECT_TRUE(run.sending.empty());  // sending from the start, never changed
}

TEST(ShareStream, FramesThatWaitTogetherGoOutInMessagesOfAtMostFour) {
    StreamRun run;
    run.push(10);
    run.frames.close();
    EXPECT_EQ(reason_of(run.go()).code, "audio_capture_failed");
    EXPECT_EQ(run.messages, (std::vector<std::size_t>{4, 4, 2}));
    std::vector<std::uint64_t> in_order;
    for (std::uint64_t i = 0; i < 10; ++i) in_order.push_back(i * 10'000);
    EXPECT_EQ(run.packets, in_order);
}

TEST(ShareStream, AFrameThatComesAloneIsSentBeforeTheNextArrives) {
    StreamRun run;
    run.push(1);
    // Each send hands the capture's next frame over; the fifth ends the capture.
    run.on_packet = [&](std::size_t n) {
        if (n < 5) run.push(1);
        if (n == 5) run.frames.close();
    };
    EXPECT_EQ(reason_of(run.go()).code, "audio_capture_failed");
    EXPECT_EQ(run.messages, (std::vector<std::size_t>{1, 1, 1, 1, 1}));
}

TEST(ShareStream, AClosedGateSendsNothingAndNeverFlagsSending) {
    StreamRun run;
    run.gate = false;
    run.push(6);
    run.frames.close();
    EXPECT_EQ(reason_of(run.go()).code, "audio_capture_failed");
    EXPECT_TRUE(run.packets.empty());
    EXPECT_TRUE(run.sending.empty());
}

TEST(ShareStream, TheSendingFlagFollowsTheGateOncePerChange) {
    StreamRun run;
    run.push(12);
    run.frames.close();
    // The listener closes its gate while the first message is sent and opens it again once sending
    // stopped.
    run.on_packet = [&](std::size_t n) {
        if (n == 2) run.gate = false;
    };
    run.on_flag = [&](bool on) {
        if (!on) run.gate = true;
    };
    EXPECT_EQ(reason_of(run.go()).code, "audio_capture_failed");
    // Four packets, three fading out (sent before the flag changes), one frame dropped, then the four left.
    EXPECT_EQ(run.messages, (std::vector<std::size_t>{4, 3, 4}));
    EXPECT_EQ(run.packets.size(), 11u);
    EXPECT_EQ(run.packets[7], 80'000u);  // the gap of the dropped frame
    EXPECT_EQ(run.sending, (std::vector<bool>{false, true}));
}

TEST(ShareStream, AFrameThatDoesNotEncodeFailsWithTheCodecsReason) {
    StreamRun run;
    run.push(2);
    run.push(1, 100);
    run.push(2);
    const auto reason = reason_of(run.go());
    EXPECT_EQ(reason.code, "audio_codec_failed");
    // The two encoded before it still go out.
    EXPECT_EQ(run.packets, (std::vector<std::uint64_t>{0, 10'000}));
}

TEST(ShareStream, TheStopFlagEndsItWithoutAFailure) {
    StreamRun run;
    run.stopped = true;
    run.push(3);
    EXPECT_FALSE(run.go().has_value());
    EXPECT_TRUE(run.packets.empty());
}

}  // namespace share_stream_test
