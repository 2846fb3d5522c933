// When a capture's track leaves H.264 for VP8: the encoder's figures that count as held below the
// picture rate, and the 3 s they must hold before the one switch.

#include "app/src/link/media/screen/codec_switch.hpp"

#include <gtest/gtest.h>

namespace velorn::app::link::media::screen {
namespace {

namespace mt = core::link::media_tx;
using namespace std::chrono_literals;

mt::EncoderFigures figures(double input, double encoded, double ms, bool cpu = false, bool software = true,
                           mt::VideoCodec codec = mt::VideoCodec::H264) {
    mt::EncoderFigures f;
    f.codec = codec;
    f.software = software;
    f.cpu_limited = cpu;
    f.input_fps = input;
    f.encoded_fps = encoded;
    f.encode_ms = ms;
    return f;
}

TEST(CodecSwitch, WhatCountsAsHeldBelowThePictureRate) {
    struct Row {
        const char* what;
        mt::EncoderFigures f;
        std::uint32_t fps;
        bool held;
    } rows[] = {
        {"1080p motion, OpenH264 at 21 of 30, 45 ms a picture", figures(30, 21, 45), 30, true},
        {"the stack reports a CPU limit", figures(30, 21, 10, true), 30, true},
        {"keeps up", figures(30, 29, 30), 30, false},
        {"just at 85%", figures(30, 25.5, 45), 30, false},
        {"fewer pictures because of the bitrate, encoding is quick", figures(30, 15, 8), 30, false},
        {"still screen", figures(5, 2, 60), 30, false},
        {"15 pictures a second is motion", figures(15, 9, 60), 60, true},
        {"the requested rate bounds the pictures: 20 fps asked, 20 made", figures(30, 20, 45), 20, false},
        {"the requested rate bounds the pictures: 20 fps asked, 15 made", figures(30, 15, 45), 20, true},
        {"hardware encoder", figures(30, 21, 45, true, false), 30, false},
        {"already VP8", figures(30, 21, 45, true, true, mt::VideoCodec::Vp8), 30, false},
        {"no figures yet", mt::EncoderFigures{}, 30, false},
        {"fps 0", figures(30, 21, 45), 0, false},
    };
    for (const auto& r : rows) EXPECT_EQ(encoder_held(r.f, r.fps), r.held) << r.what;
}

TEST(CodecSwitch, SwitchesOnceAfterThreeHeldSecondsForAViewerThatTakesVp8) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    const auto held = figures(30, 21, 45);
    const auto fine = figures(30, 30, 20);

    CodecSwitch s;
    EXPECT_FALSE(codec_switch_due(s, held, true, 30, t0));
    EXPECT_FALSE(codec_switch_due(s, held, true, 30, t0 + 2900ms));
    // One reading that keeps up starts the 3 s again.
    EXPECT_FALSE(codec_switch_due(s, fine, true, 30, t0 + 2950ms));
    EXPECT_FALSE(codec_switch_due(s, held, true, 30, t0 + 3s));
    EXPECT_FALSE(codec_switch_due(s, held, true, 30, t0 + 5900ms));
    EXPECT_TRUE(codec_switch_due(s, held, true, 30, t0 + 6s));
    EXPECT_TRUE(s.switched);
    // Never again for this capture, whatever follows.
    EXPECT_FALSE(codec_switch_due(s, held, true, 30, t0 + 20s));
    EXPECT_FALSE(codec_switch_due(s, held, true, 30, t0 + 40s));

    // A viewer that names only H.264 keeps it.
    CodecSwitch h264_only;
    for (auto t = t0; t < t0 + 20s; t += 250ms) EXPECT_FALSE(codec_switch_due(h264_only, held, false, 30, t));
    EXPECT_FALSE(h264_only.switched);
}

}  // namespace
}  // namespace velorn::app::link::media::screen
