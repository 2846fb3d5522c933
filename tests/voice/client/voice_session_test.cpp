// The voice client against the stand-in's voice service and a sound server of its own: opening a
// session, a room with the microphone's tone going out and a member's audio coming to the speaker,
// and two clients hearing each other through the service's relay.

#include <gtest/gtest.h>

#include "app/src/voice/audio_thread.hpp"
#include "app/src/voice/ulaw.hpp"
#include "app/src/voice/wire.hpp"
#include "tests/support/voice_rig.hpp"

namespace voice_session_test {

using namespace voice_rig;
using velorn::app::voice::VoiceService;

TEST_F(VoiceClientTest, SessionAnswersDecideTheConnect) {
    struct Case {
        const char* name;
        nlohmann::json auth;
        std::optional<std::string> error;  // none: connected
        std::size_t attempts;
    };
    const std::string short_accept = "0200" + std::string(62, '0');  // status 0, 33 bytes
    const std::vector<Case> cases = {
        {"silence three times", {nlohmann::json::array(), nlohmann::json::array(), nlohmann::json::array()},
         std::string(velorn::app::voice::k_voice_unreachable), 3},
        {"an error, then an answer", {{{{"hex", "ff6e6f"}}}, {"accept"}}, std::nullopt, 2},
        {"a one-byte reply, then an answer", {{{{"hex", "02"}}}, {"accept"}}, std::nullopt, 2},
        {"licence expired", {{{{"status", 3}}}}, "Voice lisansı süresi dolmuş", 1},
        {"status 0 one byte short", {{{{"hex", short_accept}}}}, "Kimlik doğrulama hatası", 1},
        {"an unknown status", {{{{"status", 7}}}}, "Kimlik doğrulama hatası", 1},
        {"bad key", {{{{"status", 1}}}}, "Geçersiz API anahtarı", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().reset();
        voice.script({{"auth", c.auth}});
        const auto r = connect();
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), *c.error);
            EXPECT_FALSE(client->connected());
            EXPECT_EQ(pulse->captures(), 0u);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->substr(0, 9), "session-1");
            EXPECT_EQ(r->size(), 32u);  // the 32 session bytes, zeros kept
            EXPECT_TRUE(client->connected());
            disconnect();
        }
        const auto auths = voice.datagrams(0, 1);
        EXPECT_EQ(auths.size(), c.attempts);
        // 97 bytes, the user id, a zero, the display name, a zero
        for (const auto& a : auths) EXPECT_EQ(a["size"], 97 + 5 + 1 + 10 + 1);
    }
}

TEST_F(VoiceClientTest, ARoomCarriesTheMicrophoneOutAndAMemberToTheSpeaker) {
    // Muting without a connection is not remembered.
    client->set_muted(true);
    const auto session = connect();
    ASSERT_TRUE(session) << session.error().text();
    ASSERT_TRUE(events.wait("voice:state", 0, [](const auto& p) { return p["connected"] == true; }));
    EXPECT_EQ(pulse->captures(), 1u);

    ASSERT_TRUE(join("lobby"));
    ASSERT_TRUE(events.wait("voice:state", 0, [](const auto& p) {
        return p["in_room"] == true && p["room_id"] == "lobby" && p["user_count"] == 1 && p["max_users"] == 16;
    }));
    const auto join_request = voice.datagrams(0, 3);
    ASSERT_EQ(join_request.size(), 1u);
    EXPECT_EQ(join_request[0]["size"], 102);

    // The tone leaves as 963-byte frames in sequence (those made before the join were numbered and
    // dropped).
    const auto frames = voice.wait_count(5, 10);
    ASSERT_GE(frames.size(), 10u);
    EXPECT_EQ(frames[0]["size"], 963);
    const auto seq_of = [](const nlohmann::json& d) { return std::stoi(d["hex"].get<std::string>().substr(2, 4), nullptr, 16); };
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(seq_of(frames[i]), (seq_of(frames[i - 1]) + 1) % 65536);

    // A member's loud square wave: speaking, then heard on the speaker.
    std::vector<std::uint8_t> member{5, 0, 0, 3, 'b', 'o', 'b'};
    for (std::size_t i = 0; i < 960; ++i)
        member.push_back(velorn::app::voice::voice_ulaw_encode((i / 48) % 2 ? 0.6f : -0.6f));
    for (int i = 0; i < 10; ++i) voice.send({{"toUser", "alice"}, {"hex", hex(member)}});
    ASSERT_TRUE(events.wait("voice:speaking", 0,
                            [](const auto& p) { return p["user_id"] == "bob" && p["speaking"] == true; }));
    EXPECT_TRUE(pulse->wait_heard_loud(4800, 0.3f));
    ASSERT_TRUE(events.wait("voice:speaking", 0,
                            [](const auto& p) { return p["user_id"] == "bob" && p["speaking"] == false; }));

    // Pings come back as round trips; the level is the tone's.
    ASSERT_TRUE(events.wait("voice:rtt", 0, [](const auto& p) { return p["ms"].template get<double>() >= 0.0; }));
    ASSERT_TRUE(events.wait("voice:level", 0, [](const auto& p) { return p["mic"].template get<double>() > 0.2; }));

    auto left = start(*runtime, client->leave());
    ASSERT_TRUE(finish(left));
    ASSERT_TRUE(events.wait("voice:state", 0, [](const auto& p) { return p["connected"] == true && p["in_room"] == false; }));
    EXPECT_EQ(voice.datagrams(0, 4).size(), 1u);

    const auto before = events.size();
    disconnect();
    ASSERT_TRUE(events.wait("voice:state", before, [](const auto& p) {
        return p["connected"] == false && p["in_room"] == false && p["room_id"].is_null() && p["user_count"] == 0;
    }));
    EXPECT_EQ(pulse->captures(), 0u);
    // A second disconnect says nothing.
    const auto after = events.size();
    disconnect();
    EXPECT_TRUE(events.named("voice:state", after).empty());
}

// A member shown speaking is told stopped when the room or the connection goes with it.
TEST_F(VoiceClientTest, LeavingTellsThePageItsSpeakersStopped) {
    // No level pass comes: only the leave can say the member stopped.
    timings.level_period = std::chrono::hours(1);
    client = std::make_unique<VoiceService>(runtime->handle(), events.emitter(),
                                            velorn::app::voice::voice_sound_server("voice-test"), timings);
    std::vector<std::uint8_t> member{5, 0, 0, 3, 'b', 'o', 'b'};
    for (std::size_t i = 0; i < 960; ++i) member.push_back(velorn::app::voice::voice_ulaw_encode(0.5f));
    const auto bob_is = [](bool speaking) {
        return [speaking](const auto& p) { return p["user_id"] == "bob" && p["speaking"] == speaking; };
    };
    for (const bool by_leave : {true, false}) {
        SCOPED_TRACE(by_leave ? "leave" : "disconnect");
        service().reset();
        ASSERT_TRUE(connect());
        ASSERT_TRUE(join("lobby"));
        const auto from = events.size();
        voice.send({{"toUser", "alice"}, {"hex", hex(member)}});
        const auto spoke = events.wait("voice:speaking", from, bob_is(true));
        ASSERT_TRUE(spoke);
        if (by_leave) {
            auto left = start(*runtime, client->leave());
            ASSERT_TRUE(finish(left));
        } else {
            disconnect();
        }
        const auto stopped = events.wait("voice:speaking", *spoke, bob_is(false));
        ASSERT_TRUE(stopped);
        // Told once, before the page hears the room or the connection is gone.
        const auto gone = events.wait("voice:state", *spoke, [](const auto& p) { return p["in_room"] == false; });
        ASSERT_TRUE(gone);
        EXPECT_LT(*stopped, *gone);
        EXPECT_EQ(events.named("voice:speaking", from).size(), 2u);
        if (by_leave) disconnect();
    }
}

TEST_F(VoiceClientTest, TwoMembersHearEachOtherThroughTheRelay) {
    VoiceEvents bob_events;
    VoiceService bob(runtime->handle(), bob_events.emitter(), velorn::app::voice::voice_sound_server("voice-test-bob"),
                     timings);
    ASSERT_TRUE(connect("alice"));
    auto bob_connect = start(*runtime, bob.connect(args("bob")));
    ASSERT_TRUE(finish(bob_connect));
    ASSERT_TRUE(join("lobby"));
    auto bob_join = start(*runtime, bob.join("lobby", std::nullopt, std::nullopt));
    ASSERT_TRUE(finish(bob_join));
    ASSERT_TRUE(events.wait("voice:state", 0, [](const auto& p) { return p["user_count"] == 2; }));

    ASSERT_TRUE(bob_events.wait("voice:speaking", 0, [](const auto& p) { return p["user_id"] == "alice"; }));
    ASSERT_TRUE(events.wait("voice:speaking", 0, [](const auto& p) { return p["user_id"] == "bob"; }));
    EXPECT_TRUE(pulse->wait_heard_loud(9600, 0.2f));
    EXPECT_EQ(pulse->captures(), 2u);
    auto bob_gone = start(*runtime, bob.disconnect());
    finish(bob_gone);
}

}  // namespace voice_session_test

namespace voice_session_test {

TEST_F(VoiceClientTest, NoMicrophoneFailsTheConnectAndSaysSo) {
    pulse->pactl("unload-module module-pipe-source");
    const auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), velorn::app::voice::k_voice_no_device);
    EXPECT_TRUE(events.wait("voice:error", 0, [](const auto& p) {
        return p["message"] == velorn::app::voice::k_voice_no_device;
    }));
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(voice.datagrams(0, 1).size(), 1u);
    EXPECT_TRUE(voice.datagrams(0, 4).empty());
}

}  // namespace voice_session_test
