// The device layer against a real sound server: lists and defaults, tones through null sinks of
// several formats, devices that vanish, a server that dies and comes back, and no sink at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>

#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "app/src/link/media/audio/selftest.hpp"
#include "core/src/base/thread_priority.hpp"
#include "platform/include/audio_devices.hpp"
#include "tests/link/audio/pulse_server.hpp"

namespace pulse_devices_test {

using namespace velorn::platform;
using link_audio_pulse::ErrorSlot;
using link_audio_pulse::PulseServer;
using link_audio_pulse::Recorder;

using LinkAudioDevices = link_audio_pulse::PulseFixture;

// A tone generator for an output stream: `hz` on every channel.
struct Tone {
    unsigned channels;
    float hz;
    std::uint64_t frame = 0;
    void fill(std::span<float> b) {
        for (std::size_t i = 0; i + channels <= b.size(); i += channels, ++frame)
            for (unsigned c = 0; c < channels; ++c)
                b[i + c] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * hz * float(frame % 48000) / 48000.0f);
    }
};

TEST_F(LinkAudioDevices, ListsDefaultsAndConfigurations) {
    const auto six = server().load_sink("la_six", "channels=6 rate=44100");
    const auto mono = server().load_sink("la_mono", "channels=1");
    server().pactl("set-default-sink la_six");
    ASSERT_TRUE(devices_default_output("la_six"));
    auto def = devices->default_output();
    ASSERT_TRUE(def);
    ASSERT_TRUE(*def);
    EXPECT_EQ((*def)->id, "la_six");
    EXPECT_EQ((*def)->name, "la_six");
    EXPECT_EQ((*def)->channels, 6u);
    EXPECT_EQ((*def)->rate, 44100u);
    auto cfg = devices->default_config(**def);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(*cfg, (AudioStreamConfig{6, 48000, SampleFormat::F32}));
    EXPECT_EQ(sink("la_mono").channels, 1u);
    // Only monitors exist: no recording device, and the default recording device is none.
    auto inputs = devices->list_inputs();
    ASSERT_TRUE(inputs);
    EXPECT_TRUE(inputs->empty());
    auto def_in = devices->default_input();
    ASSERT_TRUE(def_in);
    EXPECT_FALSE(*def_in);
    server().pactl("set-default-sink velorn_out");
    server().unload(six);
    server().unload(mono);
    const AudioDevice six_dev{"la_six", "la_six", AudioFlow::Output, 6, 44100};
    EXPECT_TRUE(devices_see([&] { return !devices->default_config(six_dev); }));
    auto gone = devices->default_config(six_dev);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, k_audio_device_gone);
    EXPECT_EQ(gone.error().text(), k_text_device_gone);
}

// What is played into a sink comes back on its loopback at the same pitch, whatever the sink's own
// channel count and rate.
TEST_F(LinkAudioDevices, ToneThroughSinksOfEveryShape) {
    struct Case {
        const char* name;
        const char* args;
        unsigned channels;
    };
    const Case cases[] = {{"la_stereo", "channels=2 rate=48000", 2},
                          {"la_surround", "channels=6 rate=44100", 6},
                          {"la_single", "channels=1 rate=48000", 1}};
    for (const auto& c : cases) {
        const auto module = server().load_sink(c.name, c.args);
        const AudioDevice dev = sink(c.name);
        auto cfg = devices->default_config(dev);
        ASSERT_TRUE(cfg) << c.name;
        ASSERT_EQ(cfg->channels, c.channels);
        Recorder rec;
        Tone tone{cfg->channels, 1000.0f};
        auto in = devices->build_input(dev, *cfg, [&](std::span<const float> d) { rec.add(d); }, {});
        auto out = devices->build_output(dev, *cfg, [&](std::span<float> b) { tone.fill(b); }, {});
        ASSERT_TRUE(in && out) << c.name;
        ASSERT_TRUE((*in)->start());
        ASSERT_TRUE((*out)->start());
        ASSERT_TRUE(rec.wait_for(std::size_t{48000} * c.channels)) << c.name;
        out->reset();
        in->reset();
        const auto all = rec.take();
        std::vector<float> ch0;
        for (std::size_t i = 0; i + c.channels <= all.size(); i += c.channels) ch0.push_back(all[i]);
        EXPECT_TRUE(link_audio_pulse::has_tone(ch0, 1000.0f)) << c.name;
        server().unload(module);
    }
}

// Our side stalls once for 60 ms in the middle of a playback (a loaded machine, a late wake-up): the
// default 20 ms buffer runs dry and says so; a 200 ms one plays on, and its loopback hears no gap
// from the tone's first sample to the end.
TEST_F(LinkAudioDevices, ALongPlaybackBufferRidesOutAStallOfItsFiller) {
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::milliseconds buffer;
        bool starves;
    };
    for (const Case c : {Case{20ms, true}, Case{200ms, false}}) {
        const auto module = server().load_sink("la_stall", "channels=1 rate=48000");
        const AudioDevice dev = sink("la_stall");
        AudioStreamConfig cfg{1, 48000, SampleFormat::F32};
        cfg.buffer = c.buffer;
        Recorder rec;
        Tone tone{1, 1000.0f};
        bool stalled = false;
        auto in = devices->build_input(dev, AudioStreamConfig{1, 48000, SampleFormat::F32},
                                       [&](std::span<const float> d) { rec.add(d); }, {});
        auto out = devices->build_output(
            dev, cfg,
            [&](std::span<float> b) {
                tone.fill(b);
                if (!stalled && tone.frame >= 24000) {
                    stalled = true;
                    std::this_thread::sleep_for(60ms);  // the stall itself, on the callbacks' thread
                }
            },
            {});
        ASSERT_TRUE(in && out) << c.buffer.count();
        ASSERT_TRUE((*in)->start());
        ASSERT_TRUE((*out)->start());
        // Three seconds: the stall comes half a second into the tone, and the buffer's start before it.
        ASSERT_TRUE(rec.wait_for(3 * 48000)) << c.buffer.count();
        const std::uint64_t starved = (*out)->starved();
        in->reset();
        const auto all = rec.take();
        out->reset();
        const auto first = std::find_if(all.begin(), all.end(), [](float v) { return v != 0.0f; });
        ASSERT_NE(first, all.end()) << c.buffer.count();
        EXPECT_TRUE(link_audio_pulse::has_tone(std::vector<float>(first, all.end()), 1000.0f)) << c.buffer.count();
        std::size_t longest = 0;
        for (std::size_t run = 0; const float v : std::span(first, all.end())) {
            run = v == 0.0f ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        if (c.starves) {
            EXPECT_GE(starved, 1u) << c.buffer.count();
        } else {
            EXPECT_EQ(starved, 0u) << c.buffer.count();
            EXPECT_LT(longest, 4u) << c.buffer.count() << " ms: a run of " << longest << " silent samples";
        }
        server().unload(module);
    }
}

TEST_F(LinkAudioDevices, VanishedDeviceFailsItsStreams) {
    const auto module = server().load_sink("la_gone");
    const AudioDevice dev = sink("la_gone");
    const AudioStreamConfig cfg{2, 48000, SampleFormat::F32};
    Recorder rec;
    ErrorSlot in_err, out_err;
    Tone tone{2, 440.0f};
    auto in = devices->build_input(dev, cfg, [&](std::span<const float> d) { rec.add(d); },
                                   [&](const std::string& e) { in_err.set(e); });
    auto out = devices->build_output(dev, cfg, [&](std::span<float> b) { tone.fill(b); },
                                     [&](const std::string& e) { out_err.set(e); });
    ASSERT_TRUE(in && out);
    ASSERT_TRUE((*in)->start());
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE(rec.wait_for(9600));
    server().unload(module);
    ASSERT_TRUE(out_err.wait());
    ASSERT_TRUE(in_err.wait());
    EXPECT_EQ(out_err.text(), k_text_device_gone);
    EXPECT_EQ(in_err.text(), k_text_device_gone);
    // Building on a device that is gone.
    auto again = devices->build_output(dev, cfg, [&](std::span<float> b) { tone.fill(b); }, {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, k_audio_device_gone);
    auto loop = devices->build_input(dev, cfg, [&](std::span<const float>) {}, {});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().code, k_audio_device_gone);
}

// A stream buffers a few milliseconds: its callbacks run on a thread the scheduler prefers, as a thread
// that asks for it gets here (its nice value where the process may lower it, the short slice), and
// threads that one starts get none of it.
TEST_F(LinkAudioDevices, StreamCallbacksRunOnAPreferredThread) {
    std::optional<velorn::ThreadSchedule> asked;
    std::thread([&] {
        (void)velorn::prefer_current_thread();
        asked = velorn::thread_schedule(::syscall(SYS_gettid));
    }).join();
    ASSERT_TRUE(asked);
    const AudioDevice dev = sink("velorn_out");
    const AudioStreamConfig cfg{2, 48000, SampleFormat::F32};
    std::mutex m;
    std::optional<velorn::ThreadSchedule> in_seen, out_seen;
    auto note = [&](std::optional<velorn::ThreadSchedule>& seen) {
        std::lock_guard lock(m);
        if (!seen) seen = velorn::thread_schedule(::syscall(SYS_gettid));
    };
    Recorder rec;
    Tone tone{2, 440.0f};
    auto in = devices->build_input(dev, cfg, [&](std::span<const float> d) { note(in_seen); rec.add(d); }, {});
    auto out = devices->build_output(dev, cfg, [&](std::span<float> b) { note(out_seen); tone.fill(b); }, {});
    ASSERT_TRUE(in && out);
    ASSERT_TRUE((*in)->start());
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE(rec.wait_for(9600));
    out->reset();
    in->reset();
    std::lock_guard lock(m);
    for (const auto* seen : {&in_seen, &out_seen}) {
        ASSERT_TRUE(*seen);
        EXPECT_EQ((*seen)->nice, asked->nice);
        EXPECT_EQ((*seen)->slice_ns, asked->slice_ns);
        EXPECT_TRUE((*seen)->reset_on_fork);
    }
}

TEST_F(LinkAudioDevices, RefusedConfigurations) {
    const AudioDevice dev = sink("velorn_out");
    struct Case {
        AudioStreamConfig cfg;
        const char* code;
    };
    const Case cases[] = {{{2, 48000, SampleFormat::I16}, k_audio_config_unsupported},
                          {{0, 48000, SampleFormat::F32}, k_audio_invalid_argument},
                          {{2, 0, SampleFormat::F32}, k_audio_invalid_argument},
                          {{200, 48000, SampleFormat::F32}, k_audio_invalid_argument}};
    for (const auto& c : cases) {
        auto s = devices->build_output(dev, c.cfg, [](std::span<float>) {}, {});
        ASSERT_FALSE(s) << c.cfg.channels;
        EXPECT_EQ(s.error().code, c.code) << c.cfg.channels << " " << c.cfg.rate;
    }
}

TEST_F(LinkAudioDevices, NoSinkAtAll) {
    const std::string base = server().module_of("velorn_out");
    ASSERT_FALSE(base.empty());
    server().unload(base);
    EXPECT_TRUE(devices_see([&] {
        auto l = devices->list_outputs();
        return l && l->empty();
    }));
    auto def = devices->default_output();
    ASSERT_TRUE(def);
    EXPECT_FALSE(*def);
    auto list = devices->list_outputs();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    auto st = velorn::app::link::media::audio::mute_self_test(*devices);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "no_output");
    server().load_sink("velorn_out");
    server().pactl("set-default-sink velorn_out");
}

// The server dies under a running stream and comes back: the stream reports it, calls fail with the
// server's text meanwhile, and the devices object reconnects by itself.
TEST_F(LinkAudioDevices, ServerKilledAndRestarted) {
    const AudioDevice dev = sink("velorn_out");
    ErrorSlot err;
    Tone tone{2, 440.0f};
    auto out = devices->build_output(dev, {2, 48000, SampleFormat::F32}, [&](std::span<float> b) { tone.fill(b); },
                                     [&](const std::string& e) { err.set(e); });
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->start());
    server().stop();
    ASSERT_TRUE(err.wait());
    EXPECT_TRUE(err.text().starts_with(k_text_backend_prefix)) << err.text();
    auto down = devices->list_outputs();
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().code, k_audio_backend);
    EXPECT_TRUE(down.error().text().starts_with(k_text_backend_prefix)) << down.error().text();
    out->reset();
    server().start();
    auto up = devices->list_outputs();
    ASSERT_TRUE(up) << up.error().text();
    ASSERT_EQ(up->size(), 1u);
    EXPECT_EQ(up->front().id, "velorn_out");
}

// Self-test on a null sink: its loopback carries the tone while the sink plays aloud, and is silent
// once the sink is muted (this server applies the mute before the loopback). Another program plays
// silence into the sink meanwhile, as on a desktop: an idle null sink renders in blocks of seconds.
TEST_F(LinkAudioDevices, SelfTestOnANullSink) {
    Recorder warm;
    auto other = devices->build_output(sink("velorn_out"), {2, 48000, SampleFormat::F32},
                                       [&](std::span<float> b) {
                                           std::fill(b.begin(), b.end(), 0.0f);
                                           warm.add(b);
                                       },
                                       {});
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->start());
    ASSERT_TRUE(warm.wait_for(48000));
    struct Case {
        const char* mute;
        bool verdict;
    };
    for (const auto& c : {Case{"0", true}, Case{"1", false}}) {
        server().pactl(std::string("set-sink-mute velorn_out ") + c.mute);
        auto st = velorn::app::link::media::audio::mute_self_test(*devices);
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(*st, c.verdict) << "mute " << c.mute;
    }
    server().pactl("set-sink-mute velorn_out 0");
}

// The server's change events: a new sink and a new default each reach the watcher; none after it is
// dropped.
TEST_F(LinkAudioDevices, ServerEventsTellOfChanges) {
    std::mutex mutex;
    std::condition_variable cv;
    int events = 0;
    auto watch = devices->watch_server([&] {
        {
            std::lock_guard lock(mutex);
            ++events;
        }
        cv.notify_all();
    });
    ASSERT_TRUE(watch) << watch.error().text();
    ASSERT_TRUE(*watch);
    auto wait_event = [&] {
        std::unique_lock lock(mutex);
        const bool got = cv.wait_for(lock, std::chrono::seconds(20), [&] { return events > 0; });
        events = 0;
        return got;
    };
    const auto module = server().load_sink("la_events");
    EXPECT_TRUE(wait_event());
    server().pactl("set-default-sink la_events");
    EXPECT_TRUE(wait_event());
    watch->reset();
    int before = 0;
    {
        std::lock_guard lock(mutex);
        before = events;
    }
    server().pactl("set-default-sink velorn_out");
    server().unload(module);
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, before);
}

TEST(LinkAudioDevicesNoServer, UnreachableServerIsAnError) {
    const char* old = std::getenv("PULSE_SERVER");
    const std::string keep = old ? old : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/velorn-no-server", 1);
    auto d = open_sound_server_devices("velorn-test");
    if (old) ::setenv("PULSE_SERVER", keep.c_str(), 1); else ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, k_audio_backend);
    EXPECT_TRUE(d.error().text().starts_with(k_text_backend_prefix));
}

}  // namespace pulse_devices_test
