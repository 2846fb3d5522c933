// Connects, joins, disconnects and device changes that overlap or meet a failure: one connection and
// one microphone at a time, a join answered by its own room state, and nothing left behind.

#include <gtest/gtest.h>

#include <future>

#include "app/src/voice/audio_thread.hpp"
#include "tests/support/voice_rig.hpp"

namespace voice_lifecycle_test {

using namespace voice_rig;
using velorn::app::voice::k_voice_join_failed;
using velorn::app::voice::k_voice_not_connected;

TEST_F(VoiceClientTest, OverlappingConnectsLeaveOneConnectionAndOneMicrophone) {
    auto first = start(*runtime, client->connect(args("alice")));
    auto second = start(*runtime, client->connect(args("alice")));
    const auto a = finish(first);
    const auto b = finish(second);
    ASSERT_TRUE(a) << a.error().text();
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_NE(*a, *b);
    EXPECT_EQ(voice.datagrams(0, 1).size(), 2u);
    EXPECT_EQ(pulse->captures(), 1u);
    // The first connection was announced gone before the second came.
    std::vector<bool> connected;
    for (const auto& e : events.named("voice:state")) connected.push_back(e.payload["connected"].get<bool>());
    EXPECT_EQ(connected, (std::vector<bool>{true, false, true}));
}

TEST_F(VoiceClientTest, AJoinWhileInARoomWaitsForItsOwnAnswer) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(join("lobby"));
    voice.script({{"join", {nlohmann::json::array()}}});  // the next join is refused by silence
    const auto refused = join("quiet-room");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), k_voice_join_failed);
    for (const auto& e : events.named("voice:state")) EXPECT_NE(e.payload["room_id"], "quiet-room");
    // The next join is answered again.
    ASSERT_TRUE(join("hall"));
    EXPECT_TRUE(events.wait("voice:state", 0, [](const auto& p) { return p["room_id"] == "hall"; }));
}

TEST_F(VoiceClientTest, RoomCommandsWithoutAConnectionSayNotConnected) {
    auto left = start(*runtime, client->leave());
    auto muted = start(*runtime, client->mute_player("bob", true));
    EXPECT_EQ(join("lobby").error().text(), k_voice_not_connected);
    EXPECT_EQ(finish(left).error().text(), k_voice_not_connected);
    EXPECT_EQ(finish(muted).error().text(), k_voice_not_connected);
    auto devices = start(*runtime, client->set_devices("voice_mic", std::nullopt));
    EXPECT_TRUE(finish(devices));
    EXPECT_TRUE(voice.datagrams().empty());
}

TEST_F(VoiceClientTest, ADisconnectDuringAJoinEndsTheJoinUnconfirmed) {
    ASSERT_TRUE(connect());
    voice.script({{"join", {nlohmann::json::array()}}});
    auto joining = start(*runtime, client->join("lobby", std::nullopt, std::nullopt));
    ASSERT_EQ(voice.wait_count(3, 1).size(), 1u);
    disconnect();
    const auto joined = finish(joining);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text(), k_voice_join_failed);
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(pulse->captures(), 0u);
}

TEST_F(VoiceClientTest, AConnectDuringAJoinEndsTheJoinAndTheNewConnectionWorks) {
    ASSERT_TRUE(connect());
    voice.script({{"join", {nlohmann::json::array()}}});
    auto joining = start(*runtime, client->join("lobby", std::nullopt, std::nullopt));
    ASSERT_EQ(voice.wait_count(3, 1).size(), 1u);
    const auto again = connect();
    ASSERT_TRUE(again) << again.error().text();
    const auto joined = finish(joining);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text(), k_voice_join_failed);
    ASSERT_TRUE(join("lobby"));
    EXPECT_EQ(pulse->captures(), 1u);
}

TEST_F(VoiceClientTest, DeviceChangesWhileSpeakingKeepOneMicrophone) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(join("lobby"));
    ASSERT_GE(voice.wait_count(5, 3).size(), 3u);
    pulse->add_sink("wide", "rate=44100 channels=6");
    struct Case {
        std::optional<std::string> input;
        std::optional<std::string> output;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt}, {"voice_mic", "wide"}, {"no such mic", "wide"}}) {
        SCOPED_TRACE(c.input.value_or("default") + " / " + c.output.value_or("default"));
        auto changed = start(*runtime, client->set_devices(c.input, c.output));
        const auto r = finish(changed);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(pulse->captures(), 1u);
        const auto next = voice.datagrams(0).size();
        EXPECT_FALSE(voice.datagrams(next, 5, 10000).empty());
    }
    // The quick commands keep answering.
    client->set_volume("bob", 3.5);
    client->set_muted(true);
    client->set_deafened(true);
    EXPECT_TRUE(client->connected());
}

TEST_F(VoiceClientTest, ADeviceChangeReleasesTheOldMicrophoneFirstAndNeverHoldsUpTheQuickCommands) {
    // The device layer the new thread asks for is held at a gate the test opens.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool armed = false;
        bool entered = false;
        bool open = false;
        std::size_t captures_on_entry = 99;
    };
    auto gate = std::make_shared<Gate>();
    auto devices = velorn::app::voice::voice_sound_server("voice-test-gated");
    VoicePulse* sound = pulse.get();
    auto gated = [gate, devices, sound] {
        std::unique_lock lock(gate->mutex);
        if (gate->armed && !gate->entered) {
            gate->entered = true;
            gate->captures_on_entry = sound->captures();
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->open; });
        }
        return devices();
    };
    velorn::app::voice::VoiceService gated_client(runtime->handle(), events.emitter(), gated, timings);
    auto connected = start(*runtime, gated_client.connect(args()));
    ASSERT_TRUE(finish(connected));
    ASSERT_EQ(pulse->captures(), 1u);
    {
        const std::lock_guard lock(gate->mutex);
        gate->armed = true;
    }
    auto changing = start(*runtime, gated_client.set_devices(std::nullopt, std::nullopt));
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->entered; }));
        EXPECT_EQ(gate->captures_on_entry, 0u);
    }
    auto quick = std::async(std::launch::async, [&] {
        gated_client.set_muted(true);
        gated_client.set_volume("bob", 0.5);
        gated_client.set_deafened(false);
    });
    EXPECT_EQ(quick.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    {
        const std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    quick.wait();
    EXPECT_TRUE(finish(changing));
    EXPECT_EQ(pulse->captures(), 1u);
    auto gone = start(*runtime, gated_client.disconnect());
    finish(gone);
    EXPECT_EQ(pulse->captures(), 0u);
}

TEST_F(VoiceClientTest, TheSoundServerKilledLeavesTheConnectionUpWithoutAudio) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(join("lobby"));
    pulse->kill();
    auto changed = start(*runtime, client->set_devices(std::nullopt, std::nullopt));
    const auto r = finish(changed);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_TRUE(client->connected());
    // The room still works.
    voice.send({{"toUser", "alice"}, {"hex", hex(std::string("\xff") + "still here")}});
    EXPECT_TRUE(events.wait("voice:error", 0, [](const auto& p) { return p["message"] == "still here"; }));
    disconnect();
    EXPECT_FALSE(client->connected());
}

}  // namespace voice_lifecycle_test
