// Playback, microphone capture, the virtual microphone feed and the voice thread on a real sound
// server: tones go in one end and are found by frequency at the other.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>

#include "app/src/link/media/audio/mic_capture.hpp"
#include "app/src/link/media/audio/output.hpp"
#include "app/src/link/media/audio/player.hpp"
#include "app/src/link/media/audio/selftest.hpp"
#include "app/src/link/media/audio/vmic_feed.hpp"
#include "app/src/link/media/audio/voice_thread.hpp"
#include "tests/link/audio/pulse_server.hpp"

namespace pulse_streams_test {

using namespace velorn::app::link::media::audio;
using namespace velorn::platform;
using link_audio_pulse::PulseServer;
using link_audio_pulse::Recorder;

class LinkAudioStreams : public link_audio_pulse::PulseFixture {
protected:
    // Starts recording a sink's loopback in stereo; a recording stream also keeps the sink rendering
    // in short blocks, as a desktop's would.
    std::unique_ptr<AudioStream> start_recording(const std::string& id, Recorder& rec) {
        auto in = devices->build_input(sink(id), {2, 48000, SampleFormat::F32},
                                       [&rec](std::span<const float> d) { rec.add(d); }, {});
        EXPECT_TRUE(in);
        if (!in) return nullptr;
        EXPECT_TRUE((*in)->start());
        return std::move(*in);
    }
    static bool wait_flag(const std::atomic<bool>& flag) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!flag.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

AudioFrame tone_frame(std::size_t index, unsigned channels, float hz) {
    AudioFrame f;
    f.channels = static_cast<std::uint8_t>(channels);
    f.ts_us = index * 10000;
    for (std::size_t i = 0; i < 480; ++i)
        for (unsigned c = 0; c < channels; ++c)
            // Whole cycles a second: the phase wraps each second and stays precise in a long feed.
            f.samples.push_back(
                0.3f * std::sin(2.0f * std::numbers::pi_v<float> * hz * float((index * 480 + i) % 48000) / 48000.0f));
    return f;
}

// A listened peer plays on the default output; a vanished output is flagged, a restart with no output
// at all stays flagged for the next pass, and the output returns once a device is back.
TEST_F(LinkAudioStreams, PlayerFollowsTheOutputDevice) {
    const auto play = server().load_sink("la_play");
    const auto base = server().module_of("velorn_out");
    ASSERT_FALSE(base.empty());
    server().unload(base);
    Recorder rec;
    auto recording = start_recording("la_play", rec);
    AudioPlayer player(devices);
    auto q = audio_play_open_source(player, 42, 200, 1.0f, true);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_TRUE(audio_play_output_running(player));
    // The peer's frames arrive at about their own pace: never more than 300 ms ahead of the device,
    // until the loopback carries the tone (a fresh sink may deliver its first block seconds later).
    auto buffered = [&] {
        std::lock_guard lock(player.mixer->mutex);
        const auto it = player.mixer->sources.find(42);
        return it == player.mixer->sources.end() ? 0 : it->second.jitter.queue.size() / 2;
    };
    std::atomic<bool> heard{false};
    std::thread feeder([&] {
        for (std::size_t i = 0; !heard; ++i) {
            auto f = tone_frame(i, 2, 1000.0f);
            while (!heard && (buffered() > 14400 || !(*q)->try_send(f))) std::this_thread::yield();
        }
    });
    EXPECT_TRUE(rec.wait_for_tone(2, 1000.0f));
    heard = true;
    feeder.join();
    recording.reset();

    server().unload(play);
    ASSERT_TRUE(wait_flag(*player.failed));
    auto restart = link_audio_out_thread(player);
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error().code, k_audio_no_output_device);
    EXPECT_EQ(restart.error().detail, "none");
    EXPECT_TRUE(player.failed->load());  // still listened to: the background pass tries again
    server().load_sink("velorn_out");
    server().pactl("set-default-sink velorn_out");
    ASSERT_TRUE(link_audio_out_thread(player));
    EXPECT_TRUE(audio_play_output_running(player));
    EXPECT_FALSE(player.failed->load());
    // A second source keeps the running output; stopping both stops it.
    auto q2 = audio_play_open_source(player, 43, 10, 1.0f, true);
    ASSERT_TRUE(q2);
    audio_play_stop_source(player, 42);
    EXPECT_TRUE(audio_play_output_running(player));
    EXPECT_TRUE((*q)->closed());
    audio_play_stop_source(player, 43);
    EXPECT_FALSE(audio_play_output_running(player));
    audio_play_stop_source(player, 7);  // not open: nothing to do
    EXPECT_TRUE(audio_mixer_is_empty(*player.mixer));
}

TEST_F(LinkAudioStreams, MicrophoneFramesFromTheDefaultSource) {
    const auto mic = server().pactl("load-module module-null-source source_name=la_mic channels=2 rate=44100 ");
    server().pactl("set-default-source la_mic");
    auto frames = std::make_shared<FrameQueue>(64);
    auto report = std::make_shared<MicReport>(1);
    auto stop = std::make_shared<MicStop>(1);
    std::thread t([&] { mic_capture_thread_body(*devices, frames, report, stop, {}); });
    auto r = report->recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(r && *r);
    for (std::uint64_t i = 0; i < 5; ++i) {
        auto f = frames->recv_for(std::chrono::seconds(20));
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->ts_us, i * 10000);
        EXPECT_EQ(f->samples.size(), 480u);
        EXPECT_EQ(f->channels, 1);
    }
    stop->close();
    t.join();
    server().unload(mic);
}

TEST_F(LinkAudioStreams, VirtualMicrophonePlaysTheFeed) {
    const auto cable = server().load_sink("la_cable", "channels=1");
    auto feed = std::make_shared<VmicFeed>();
    auto reply = std::make_shared<VmicReply>(1);
    auto stop = std::make_shared<VmicStop>(1);
    const AudioDevice dev = sink("la_cable");
    Recorder rec;
    auto recording = start_recording("la_cable", rec);
    std::thread t([&] { vmic_feed_stream_main(*devices, reply, stop, dev, feed); });
    auto r = reply->recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
    std::atomic<bool> done{false};
    std::atomic<bool> paused{false};
    std::atomic<std::size_t> taken{0};
    std::thread feeder([&] {
        // The peer's voice arrives at about its own pace: never more than 20 ms beyond the backlog the
        // buffer holds back. The backlog is the buffer's own: a stream that ran dry raises it, and a
        // feed kept under a fixed level would never fill it again, so the stream would play silence
        // from then on.
        while (!done) {
            if (!paused) {
                const auto f = tone_frame(taken, 1, 700.0f);
                std::lock_guard lock(feed->mutex);
                if (feed->jitter.queue.size() < feed->jitter.target + 960) {
                    jitter_push(feed->jitter, f.samples);
                    ++taken;
                    continue;
                }
            }
            std::this_thread::yield();
        }
    });
    auto jitter = [&](auto read) {
        std::lock_guard lock(feed->mutex);
        return read(feed->jitter);
    };
    auto explain = [&] {
        return "frames the stream took: " + std::to_string(taken) + ", the buffer ran dry " +
               std::to_string(jitter([](JitterBuffer& j) { return j.underruns; })) + " times, its target " +
               std::to_string(jitter([](JitterBuffer& j) { return j.target; })) + " frames";
    };
    auto until = [](const auto& pred) {
        const auto deadline = std::chrono::steady_clock::now() + link_audio_pulse::k_pulse_wait;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    EXPECT_TRUE(rec.wait_for_tone(2, 700.0f)) << explain();
    // The peer falls silent twice (a network that held its packets back, a sender the machine did not
    // schedule): each dry spell raises the backlog the buffer waits for, beyond where it began. The
    // feed that comes back is heard again.
    const std::uint64_t dry = jitter([](JitterBuffer& j) { return j.underruns; });
    // The threads end below whatever failed, so each step is an expectation the next one needs.
    bool ok = true;
    for (std::uint64_t spell = 1; ok && spell <= 2; ++spell) {
        paused = true;
        ok = until([&] { return jitter([](JitterBuffer& j) { return j.underruns; }) >= dry + spell; });
        EXPECT_TRUE(ok) << "dry spell " << spell << " never came; " << explain();
        paused = false;
        if (ok) {
            ok = until([&] { return jitter([](JitterBuffer& j) { return j.primed; }); });
            EXPECT_TRUE(ok) << "the buffer never filled again after dry spell " << spell << "; " << explain();
        }
    }
    if (ok) {
        EXPECT_GT(jitter([](JitterBuffer& j) { return j.target; }), 1920u) << explain();
        (void)rec.take();
        EXPECT_TRUE(rec.wait_for_tone(2, 700.0f)) << explain();
    }
    done = true;
    feeder.join();
    recording.reset();
    (void)stop->try_send(true);
    t.join();
    server().unload(cable);
}

TEST_F(LinkAudioStreams, VoiceThreadOnTheDefaults) {
    const auto mic = server().pactl("load-module module-null-source source_name=la_voice_mic ");
    server().pactl("set-default-source la_voice_mic");
    Recorder in_data;
    std::atomic<bool> out_called{false};
    VoiceAudioRequest req;
    req.output_name = "no such speakers";
    req.make_input = [&](const AudioStreamConfig&) {
        return AudioInputHandler([&](std::span<const float> d) { in_data.add(d); });
    };
    req.make_output = [&](const AudioStreamConfig&) {
        return AudioOutputHandler([&](std::span<float> b) {
            std::fill(b.begin(), b.end(), 0.0f);
            out_called = true;
        });
    };
    auto reply = std::make_shared<VoiceReply>(1);
    auto stop = std::make_shared<VoiceStop>(1);
    auto t = voice_audio_start(*devices, std::move(req), reply, stop);
    ASSERT_TRUE(t);
    auto r = reply->recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_TRUE(in_data.wait_for(4800));
    EXPECT_TRUE(wait_flag(out_called));
    stop->close();  // the client drops its end: both streams close and the thread ends
    t->join();
    server().unload(mic);
}

}  // namespace pulse_streams_test
