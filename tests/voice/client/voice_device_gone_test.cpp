// Devices that go away during a call: the connection stays and ends cleanly, the other device keeps
// working, and what the page is told of the microphone is what still comes in.

#include <gtest/gtest.h>

#include "app/src/voice/audio_thread.hpp"
#include "tests/support/voice_rig.hpp"

namespace voice_device_gone_test {

using namespace voice_rig;

// The microphone unplugged while its tone plays: its stream ends, and the level the page shows falls to
// nothing instead of standing at the last block's for the rest of the call. The speaker unplugged: the
// microphone goes on being heard and sent.
TEST_F(VoiceClientTest, ADeviceUnpluggedMidCallLeavesTheOtherWorkingAndTheLevelTrue) {
    struct Case {
        const char* module;
        bool mic_left;
    };
    for (const auto& c : {Case{"module-pipe-sink", true}, Case{"module-pipe-source", false}}) {
        SCOPED_TRACE(c.module);
        ASSERT_TRUE(connect());
        ASSERT_TRUE(join("lobby"));
        ASSERT_GE(voice.wait_count(5, 3).size(), 3u);
        const auto loud = [](const auto& p) { return p["mic"].template get<double>() > 0.2; };
        ASSERT_TRUE(events.wait("voice:level", events.size(), loud));
        pulse->pactl(std::string("unload-module ") + c.module);
        // Ten level passes after the stream's end has been seen: as the microphone stands.
        auto at = c.mic_left ? events.wait("voice:level", events.size())
                             : events.wait("voice:level", events.size(), [](const auto& p) { return p["mic"] == 0.0; });
        ASSERT_TRUE(at) << events.all().back().payload.dump();
        for (int i = 0; i < 10; ++i) {
            at = events.wait("voice:level", *at + 1);
            ASSERT_TRUE(at);
            const auto p = events.all()[*at].payload;
            EXPECT_EQ(loud(p), c.mic_left) << p.dump();
            if (!c.mic_left) {
                EXPECT_EQ(p["mic"], 0.0);
            }
        }
        const auto next = voice.datagrams(0).size();
        EXPECT_EQ(voice.datagrams(next, 5, 2000).empty(), !c.mic_left);
        disconnect();
        EXPECT_FALSE(client->connected());
    }
}

}  // namespace voice_device_gone_test

namespace voice_device_gone_test {

// A device change whose new thread does not start leaves the connection without audio: the level the
// page shows is nothing, not the old microphone's last block.
TEST_F(VoiceClientTest, ADeviceChangeThatFailsLeavesTheLevelAtNothing) {
    auto devices = velorn::app::voice::voice_sound_server("voice-test-failing");
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto source = [devices, gone]() -> std::shared_ptr<velorn::platform::AudioDevices> {
        return gone->load() ? nullptr : devices();
    };
    velorn::app::voice::VoiceService failing(runtime->handle(), events.emitter(), source, timings);
    auto connected = start(*runtime, failing.connect(args()));
    ASSERT_TRUE(finish(connected));
    ASSERT_TRUE(events.wait("voice:level", 0, [](const auto& p) { return p["mic"].template get<double>() > 0.2; }));
    gone->store(true);
    auto changed = start(*runtime, failing.set_devices(std::nullopt, std::nullopt));
    const auto r = finish(changed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), velorn::app::voice::k_voice_no_device);
    EXPECT_TRUE(failing.connected());
    auto at = events.wait("voice:level", events.size());
    ASSERT_TRUE(at);
    for (int i = 0; i < 5; ++i) {
        at = events.wait("voice:level", *at + 1);
        ASSERT_TRUE(at);
        EXPECT_EQ(events.all()[*at].payload["mic"], 0.0);
    }
    auto ended = start(*runtime, failing.disconnect());
    finish(ended);
}

}  // namespace voice_device_gone_test
