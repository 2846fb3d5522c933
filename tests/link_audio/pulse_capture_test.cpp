// System sound capture on the private sound server: what plays on the default output arrives as
// 10 ms stereo frames, the capture follows a new default output, and no output at all fails the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/src/link/media/audio/loopback_capture.hpp"
#include "tests/link_audio/pulse_server.hpp"

namespace pulse_capture_test {

using namespace velorn::app::link::media::audio;
using namespace velorn::platform;

using LinkAudioCapture = link_audio_pulse::PulseFixture;

struct ChangeLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> ids;
    bool wait_for(const std::string& id) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20),
                           [&] { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
    }
};

TEST_F(LinkAudioCapture, CapturesAndFollowsTheDefaultOutput) {
    ChangeLog changes;
    SystemAudioCapturer capturer(devices, [&](const AudioDevice& d) -> velorn::Result<void> {
        {
            std::lock_guard lock(changes.mutex);
            changes.ids.push_back(d.id);
        }
        changes.cv.notify_all();
        return {};
    });
    auto frames = std::make_shared<FrameQueue>(256);
    auto handle = loopback_capture_start(capturer, frames);
    ASSERT_TRUE(handle) << handle.error().text();

    std::uint64_t phase = 0;
    auto tone = devices->build_output(sink("velorn_out"), {2, 48000, SampleFormat::F32},
                                      [&](std::span<float> b) {
                                          for (std::size_t i = 0; i + 1 < b.size(); i += 2, ++phase)
                                              b[i] = b[i + 1] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> *
                                                                                1000.0f * float(phase % 48000) / 48000.0f);
                                      },
                                      {});
    ASSERT_TRUE(tone);
    ASSERT_TRUE((*tone)->start());
    std::vector<float> left;
    for (std::uint64_t i = 0; i < 150; ++i) {
        auto f = frames->recv_for(std::chrono::seconds(20));
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(f->samples.size(), 960u);
        ASSERT_EQ(f->channels, 2);
        EXPECT_EQ(f->ts_us, i * 10000);
        for (std::size_t k = 0; k < 960; k += 2) left.push_back(f->samples[k]);
    }
    EXPECT_TRUE(link_audio_pulse::has_tone(left, 1000.0f));
    tone->reset();

    // A new default output: the hook runs for it and the capture restarts there, its clock at 0.
    const auto next = server().load_sink("la_next", "channels=6 rate=44100");
    server().pactl("set-default-sink la_next");
    ASSERT_TRUE(changes.wait_for("la_next"));
    bool restarted = false;
    for (int i = 0; i < 500 && !restarted; ++i) {
        auto f = frames->recv_for(std::chrono::seconds(20));
        ASSERT_TRUE(f);
        restarted = f->ts_us == 0;
    }
    EXPECT_TRUE(restarted);
    // The device goes away under the capture: the server's new default is followed.
    server().unload(next);
    ASSERT_TRUE(changes.wait_for("velorn_out"));
    handle->stop();
    server().pactl("set-default-sink velorn_out");
}

TEST_F(LinkAudioCapture, NoOutputAtAll) {
    const auto base = server().module_of("velorn_out");
    ASSERT_FALSE(base.empty());
    server().unload(base);
    SystemAudioCapturer capturer(devices);
    auto handle = loopback_capture_start(capturer, std::make_shared<FrameQueue>(4));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().code, k_audio_capture_failed);
    EXPECT_EQ(handle.error().detail, "no_output");
    server().load_sink("velorn_out");
    server().pactl("set-default-sink velorn_out");
}

}  // namespace pulse_capture_test
