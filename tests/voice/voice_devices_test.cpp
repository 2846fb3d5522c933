// The voice handlers on the device thread: a 44.1 kHz stereo microphone and a six-channel speaker
// opened by the voice-audio thread, driven block by block.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "app/src/voice/audio_request.hpp"
#include "app/src/voice/ulaw.hpp"
#include "platform/fake/scripted_audio_devices.hpp"

namespace velorn::app::voice {
namespace voice_devices_test {

using namespace velorn::platform;
using link::media::audio::VoiceReply;
using link::media::audio::VoiceStop;

TEST(VoiceDevices, HandlersRunOnTheDevicesTheThreadOpens) {
    ScriptedAudioDevices d;
    d.inputs = {{"mic", "Mic", AudioFlow::Input, 2, 44100}};
    d.outputs = {{"spk", "Speakers", AudioFlow::Output, 6, 48000}};
    d.default_input_id = "mic";
    d.default_output_id = "spk";
    d.configs.emplace("mic", AudioStreamConfig{2, 44100, SampleFormat::F32});
    d.configs.emplace("spk", AudioStreamConfig{6, 48000, SampleFormat::F32});

    auto audio = std::make_shared<VoiceAudioState>();
    std::mutex lock;
    std::vector<VoiceBytes> packets;
    auto req = voice_audio_request(
        audio,
        [&](VoiceBytes&& p) {
            const std::lock_guard g(lock);
            packets.push_back(std::move(p));
        },
        std::nullopt, std::nullopt);
    auto reply = std::make_shared<VoiceReply>(1);
    auto stop = std::make_shared<VoiceStop>(1);
    auto thread = link::media::audio::voice_audio_start(d, std::move(req), reply, stop);
    ASSERT_TRUE(thread);
    const auto started = reply->recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(started);
    ASSERT_EQ(*started, std::nullopt);

    const auto streams = d.streams();
    ASSERT_EQ(streams.size(), 2u);
    // one second of a loud stereo microphone: fifty frames, numbered from 0
    for (int i = 0; i < 100; ++i) streams[0].input(std::vector<float>(882, 0.5f));
    {
        const std::lock_guard g(lock);
        EXPECT_NEAR(static_cast<double>(packets.size()), 50.0, 1.0);
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets[0][1], 0);
        EXPECT_EQ(packets[0][2], 0);
        EXPECT_EQ(packets[0][3], voice_ulaw_encode(0.5f));
    }
    EXPECT_NEAR(audio->level.load(), 0.5f, 1e-4f);

    // a member past its prebuffer reaches every speaker channel
    {
        const std::lock_guard g(audio->members_lock);
        auto& m = audio->members["peer"];
        m.queue.assign(3000, 0.25f);
    }
    std::vector<float> block(6 * 480, -9.0f);
    streams[1].output(block);
    EXPECT_EQ(block, std::vector<float>(6 * 480, 0.25f));

    stop->close();
    thread->join();
    for (const auto& s : d.streams()) EXPECT_TRUE(s.dropped) << s.device.id;
}

}  // namespace voice_devices_test
}  // namespace velorn::app::voice
