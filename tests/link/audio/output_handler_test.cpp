// The output data handler's conversions, the device sample types, and the voice, microphone and
// virtual microphone threads against scripted devices.

#include <gtest/gtest.h>

#include <limits>

#include "app/src/link/media/audio/mic_capture.hpp"
#include "app/src/link/media/audio/output.hpp"
#include "app/src/link/media/audio/vmic_feed.hpp"
#include "app/src/link/media/audio/voice_thread.hpp"
#include "platform/fake/scripted_audio_devices.hpp"

namespace output_handler_test {

using namespace velorn::app::link::media::audio;
using namespace velorn::platform;

std::shared_ptr<AudioMixer> mixer_with(float left, float right, std::size_t frames) {
    auto m = std::make_shared<AudioMixer>();
    audio_mixer_open_source(*m, 1, 10, 1.0f, true);
    std::vector<float> s;
    for (std::size_t i = 0; i < frames; ++i) {
        s.push_back(left);
        s.push_back(right);
    }
    audio_mixer_feed(*m, 1, s, 2);
    m->sources.at(1).jitter.fade_in = 0;
    return m;
}

TEST(LinkAudioOutput, PassThroughAtTheMixRate) {
    auto m = mixer_with(0.25f, -0.25f, 3000);
    OutputHandlerState st(m, 2, 48000);
    std::vector<float> buf(2 * 960);
    audio_output_on_data(st, buf);
    EXPECT_EQ(st.pending.size(), 4u);  // the first pull takes need + 4
    EXPECT_EQ(buf[0], 0.25f);
    EXPECT_EQ(buf[1], -0.25f);
    audio_output_on_data(st, buf);
    EXPECT_EQ(st.pending.size(), 4u);
    EXPECT_EQ(st.mix_block.size(), 2u * 958 + 4);  // later pulls take need
}

TEST(LinkAudioOutput, DeviceShapesTable) {
    struct Case {
        const char* name;
        unsigned channels;
        std::uint32_t rate;
        std::vector<float> frame;  // one steady output frame
    };
    const Case cases[] = {
        {"six channels", 6, 48000, {0.5f, -0.25f, 0, 0, 0, 0}},
        {"mono", 1, 48000, {0.125f}},
        {"44.1 kHz stereo", 2, 44100, {0.5f, -0.25f}},
    };
    for (const auto& c : cases) {
        auto m = mixer_with(0.5f, -0.25f, 3000);
        OutputHandlerState st(m, c.channels, c.rate);
        std::vector<float> buf(c.channels * (c.rate / 50));
        audio_output_on_data(st, buf);
        audio_output_on_data(st, buf);
        const std::size_t last = buf.size() - c.channels;
        for (std::size_t i = 0; i < c.channels; ++i) EXPECT_FLOAT_EQ(buf[last + i], c.frame[i]) << c.name << " " << i;
    }
    // No source at all: silence, and the handler never waits.
    OutputHandlerState quiet(std::make_shared<AudioMixer>(), 2, 44100);
    std::vector<float> buf(2 * 882, 1.0f);
    audio_output_on_data(quiet, buf);
    for (const float x : buf) ASSERT_EQ(x, 0.0f);
}

TEST(LinkAudioOutput, IntegerSampleTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float in;
        std::int16_t i16;
        std::uint16_t u16;
        std::int32_t i32;
    };
    const Case cases[] = {{1.0f, 32767, 65535, 2147483647},    {-1.0f, -32768, 0, -2147483647 - 1},
                          {0.5f, 16384, 49152, 1073741824},    {0.0f, 0, 32768, 0},
                          {nan, 0, 32768, 0},                   {4.0f, 32767, 65535, 2147483647}};
    for (const auto& c : cases) {
        EXPECT_EQ(float_to_i16(c.in), c.i16) << c.in;
        EXPECT_EQ(float_to_u16(c.in), c.u16) << c.in;
        EXPECT_EQ(float_to_i32(c.in), c.i32) << c.in;
    }
}

void desk(ScriptedAudioDevices& d) {
    d.inputs = {{"mic1", "Built-in Mic", AudioFlow::Input, 1, 48000}, {"mic2", "USB Mic", AudioFlow::Input, 2, 44100}};
    d.outputs = {{"spk1", "Speakers", AudioFlow::Output, 2, 48000}, {"hp", "Headphones", AudioFlow::Output, 2, 48000}};
    d.default_input_id = "mic1";
    d.default_output_id = "spk1";
}

std::optional<std::string> run_voice(ScriptedAudioDevices& d, VoiceAudioRequest req) {
    req.make_input = [](const AudioStreamConfig&) { return AudioInputHandler([](std::span<const float>) {}); };
    req.make_output = [](const AudioStreamConfig&) { return AudioOutputHandler([](std::span<float>) {}); };
    auto reply = std::make_shared<VoiceReply>(1);
    auto stop = std::make_shared<VoiceStop>(1);
    auto t = voice_audio_start(d, std::move(req), reply, stop);
    EXPECT_TRUE(t);
    auto r = reply->recv_for(std::chrono::seconds(20));
    EXPECT_TRUE(r);
    stop->close();  // the starter goes away
    t->join();
    return r ? *r : std::optional<std::string>("no reply");
}

TEST(LinkAudioVoiceThread, DeviceChoiceAndFailures) {
    struct Case {
        const char* name;
        std::function<void(ScriptedAudioDevices&, VoiceAudioRequest&)> setup;
        std::optional<std::string> reply;
        std::vector<std::string> built;  // device ids of the streams, in order
    };
    const velorn::Error gone{k_audio_device_gone, {}, k_text_device_gone, 0};
    const Case cases[] = {
        {"defaults", [](auto&, auto&) {}, std::nullopt, {"mic1", "spk1"}},
        {"wanted names", [](auto&, auto& r) { r.input_name = "USB Mic"; r.output_name = "Headphones"; }, std::nullopt,
         {"mic2", "hp"}},
        {"unknown name falls back", [](auto&, auto& r) { r.input_name = "Nope"; }, std::nullopt, {"mic1", "spk1"}},
        {"failed listing uses defaults", [gone](auto& d, auto& r) { d.list_failure = gone; r.output_name = "Headphones"; },
         std::nullopt, {"mic1", "spk1"}},
        {"no output at all", [](auto& d, auto&) { d.outputs.clear(); }, "Ses cihazı bulunamadı", {}},
        {"no microphone", [](auto& d, auto&) { d.default_input_id.reset(); }, "Ses cihazı bulunamadı", {}},
        {"microphone configuration", [gone](auto& d, auto&) { d.configs.emplace("mic1", std::unexpected(gone)); },
         std::string("Mikrofon yapılandırması: ") + k_text_device_gone, {}},
        {"speaker refuses floats",
         [](auto& d, auto&) { d.build_failures.emplace("spk1", velorn::Error{k_audio_config_unsupported, {}, k_text_config_unsupported, 0}); },
         std::string("Hoparlör açılamadı: ") + k_text_config_unsupported, {"mic1"}},
        {"speaker start", [gone](auto& d, auto&) { d.start_failures.emplace("spk1", gone); },
         std::string("Hoparlör başlatılamadı: ") + k_text_device_gone, {"mic1", "spk1"}},
    };
    for (const auto& c : cases) {
        ScriptedAudioDevices d;
        desk(d);
        VoiceAudioRequest req;
        c.setup(d, req);
        EXPECT_EQ(run_voice(d, std::move(req)), c.reply) << c.name;
        const auto streams = d.streams();
        std::vector<std::string> ids;
        for (const auto& s : streams) {
            ids.push_back(s.device.id);
            EXPECT_TRUE(s.dropped) << c.name << " " << s.device.id;  // everything built is released
            EXPECT_EQ(s.config.format, SampleFormat::F32);
        }
        EXPECT_EQ(ids, c.built) << c.name;
    }
}

TEST(LinkAudioMicCapture, RefusalsAndFrames) {
    ScriptedAudioDevices d;
    desk(d);
    auto frames = std::make_shared<FrameQueue>(8);
    auto report = std::make_shared<MicReport>(1);
    auto stop = std::make_shared<MicStop>(1);
    d.configs.emplace("mic1", AudioStreamConfig{1, 48000, SampleFormat::I24});
    mic_capture_thread_body(d, frames, report, stop, {});
    auto r = report->recv_for(std::chrono::seconds(0));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().code, k_mic_no_input_device);
    EXPECT_EQ(r->error().detail, "format I24");
    d.default_input_id.reset();
    auto none = mic_capture_open(d, frames, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().detail, "none");
    // A two-channel 44.1 kHz microphone gives 10 ms mono frames at 48 kHz.
    d.default_input_id = "mic2";
    auto s = mic_capture_open(d, frames, {});
    ASSERT_TRUE(s);
    const auto built = d.streams().back();
    EXPECT_TRUE(built.started);
    std::vector<float> block(2 * 441 * 3, 0.5f);
    built.input(block);
    auto f = frames->recv_for(std::chrono::seconds(0));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channels, 1);
    EXPECT_EQ(f->samples.size(), 480u);
    EXPECT_EQ(f->ts_us, 0u);
    EXPECT_EQ(frames->recv_for(std::chrono::seconds(0))->ts_us, 10000u);
}

TEST(LinkAudioVmic, FillAndRefusals) {
    auto feed = std::make_shared<VmicFeed>();
    {
        std::lock_guard lock(feed->mutex);
        feed->jitter.fade_in = 0;
        jitter_push(feed->jitter, std::vector<float>(1920, 0.3f));
    }
    VmicOutputState st(feed, 2, 48000);
    std::vector<float> buf(2 * 960);
    vmic_output_fill(st, buf);
    EXPECT_EQ(buf[2 * 959], 0.3f);
    EXPECT_EQ(buf[2 * 959 + 1], 0.3f);

    ScriptedAudioDevices d;
    desk(d);
    d.configs.emplace("hp", AudioStreamConfig{2, 48000, SampleFormat::I16});
    struct Case {
        const char* name;
        AudioDevice device;
        std::optional<std::string> reply;
    };
    const Case cases[] = {
        {"sixteen-bit device", d.outputs[1], "format I16"},
        {"a recording device", d.inputs[0], k_text_type_unsupported},
        {"plays", d.outputs[0], std::nullopt},
    };
    for (const auto& c : cases) {
        auto reply = std::make_shared<VmicReply>(1);
        auto stop = std::make_shared<VmicStop>(1);
        stop->close();  // the starter has already given up: a stream that opens closes again at once
        vmic_feed_stream_main(d, reply, stop, c.device, feed);
        auto r = reply->recv_for(std::chrono::seconds(0));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.reply) << c.name;
    }
    const auto streams = d.streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(streams[0].dropped);
}

}  // namespace output_handler_test
