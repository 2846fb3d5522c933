// System sound capture on the private sound server: what plays on the default output arrives as
// 10 ms stereo frames, the capture follows a new default output, and no output at all fails the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "app/src/link/media/audio/loopback_capture.hpp"
#include "tests/link/audio/pulse_server.hpp"

namespace pulse_capture_test {

using namespace velorn::app::link::media::audio;
using namespace velorn::platform;

using LinkAudioCapture = link_audio_pulse::PulseFixture;

struct ChangeLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> ids;
    // Records each device the capture's hook runs for.
    DefaultChangedHook hook() {
        return [this](const AudioDevice& d) -> velorn::Result<void> {
            {
                std::lock_guard lock(mutex);
                ids.push_back(d.id);
            }
            cv.notify_all();
            return {};
        };
    }
    bool wait_for(const std::string& id) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20),
                           [&] { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
    }
};

TEST_F(LinkAudioCapture, CapturesAndFollowsTheDefaultOutput) {
    ChangeLog changes;
    SystemAudioCapturer capturer(devices, changes.hook());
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

// The server's device layer, except that the first read showing `gone` as the default answers no
// output: the read that falls between the server naming its default and that device going away.
class DefaultGoneOnce final : public AudioDevices {
public:
    DefaultGoneOnce(std::shared_ptr<AudioDevices> real, std::string gone) : m_real(std::move(real)), m_gone(std::move(gone)) {}
    velorn::Result<std::vector<AudioDevice>> list_inputs() override { return m_real->list_inputs(); }
    velorn::Result<std::vector<AudioDevice>> list_outputs() override { return m_real->list_outputs(); }
    velorn::Result<std::optional<AudioDevice>> default_input() override { return m_real->default_input(); }
    velorn::Result<std::optional<AudioDevice>> default_output() override {
        auto d = m_real->default_output();
        if (d && *d && (*d)->id == m_gone && !m_answered.exchange(true)) return std::optional<AudioDevice>{};
        return d;
    }
    velorn::Result<AudioStreamConfig> default_config(const AudioDevice& d) override { return m_real->default_config(d); }
    velorn::Result<std::unique_ptr<AudioStream>> build_input(const AudioDevice& d, const AudioStreamConfig& c,
                                                             AudioInputHandler data, AudioErrorHandler error) override {
        return m_real->build_input(d, c, std::move(data), std::move(error));
    }
    velorn::Result<std::unique_ptr<AudioStream>> build_output(const AudioDevice& d, const AudioStreamConfig& c,
                                                              AudioOutputHandler data, AudioErrorHandler error) override {
        return m_real->build_output(d, c, std::move(data), std::move(error));
    }
    velorn::Result<std::unique_ptr<AudioServerWatch>> watch_server(std::function<void()> changed) override {
        return m_real->watch_server(std::move(changed));
    }
    bool wait_until(std::chrono::milliseconds within, const std::function<bool()>& done) override {
        return m_real->wait_until(within, done);
    }

private:
    std::shared_ptr<AudioDevices> m_real;
    std::string m_gone;
    std::atomic<bool> m_answered{false};
};

TEST_F(LinkAudioCapture, ARemovedDefaultSeenAsNoOutputStillRunsTheHook) {
    const auto next = server().load_sink("la_gone");
    ChangeLog changes;
    SystemAudioCapturer capturer(std::make_shared<DefaultGoneOnce>(devices, "la_gone"), changes.hook());
    auto handle = loopback_capture_start(capturer, std::make_shared<FrameQueue>(256));
    ASSERT_TRUE(handle) << handle.error().text();
    server().pactl("set-default-sink la_gone");
    EXPECT_TRUE(changes.wait_for("la_gone"));
    handle->stop();
    server().pactl("set-default-sink velorn_out");
    server().unload(next);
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
