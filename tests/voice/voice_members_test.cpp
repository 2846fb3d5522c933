// Member audio into the queues and the speaking state that follows it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/src/voice/members.hpp"

namespace velorn::app::voice {
namespace voice_members_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

VoiceMemberAudio packet(std::string id, std::size_t n, std::uint8_t code = 0x80) {
    return {std::move(id), std::vector<std::uint8_t>(n, code)};
}

TEST(VoiceMembers, AudioFillsQueuesWithinTheLimit) {
    VoiceAudioState audio;
    const auto table = voice_ulaw_decode_table();
    audio.volumes["quiet"] = 0.25f;
    const auto t0 = Clock::now();
    // twenty 960-sample datagrams at once keep the newest 16,000 samples
    for (int i = 0; i < 20; ++i) {
        VoiceMemberAudio p{"a", std::vector<std::uint8_t>(960, static_cast<std::uint8_t>(i))};
        voice_member_heard(audio, table, p, t0);
    }
    const auto& a = audio.members.at("a");
    ASSERT_EQ(a.queue.size(), k_voice_queue_limit);
    EXPECT_EQ(a.queue.back(), table[19]);
    EXPECT_EQ(a.queue.front(), table[19 - 16]);  // 16,000 = 16 whole datagrams and 640 of the 17th newest
    EXPECT_EQ(a.gain, 1.0f);
    EXPECT_FALSE(a.playing);

    // a member's first audio takes its volume; later volume changes are not read here
    voice_member_heard(audio, table, packet("quiet", 10), t0);
    EXPECT_EQ(audio.members.at("quiet").gain, 0.25f);
    audio.volumes["quiet"] = 2.0f;
    voice_member_heard(audio, table, packet("quiet", 10), t0);
    EXPECT_EQ(audio.members.at("quiet").gain, 0.25f);

    // empty audio and an empty user id still make a member that is heard
    EXPECT_TRUE(voice_member_heard(audio, table, packet("", 0), t0));
    EXPECT_TRUE(audio.members.at("").queue.empty());
}

TEST(VoiceMembers, SpeakingFollowsTheAudio) {
    VoiceAudioState audio;
    const auto table = voice_ulaw_decode_table();
    const auto t0 = Clock::now();
    EXPECT_TRUE(voice_member_heard(audio, table, packet("a", 960), t0));
    // steady audio keeps it without repeats; 300 ms exactly is not yet silence
    EXPECT_FALSE(voice_member_heard(audio, table, packet("a", 960), t0 + 20ms));
    EXPECT_TRUE(voice_members_gone_quiet(audio, t0 + 270ms).empty());
    EXPECT_TRUE(voice_members_gone_quiet(audio, t0 + 320ms).empty());
    EXPECT_EQ(voice_members_gone_quiet(audio, t0 + 321ms), std::vector<std::string>{"a"});
    EXPECT_TRUE(voice_members_gone_quiet(audio, t0 + 900ms).empty());
    EXPECT_TRUE(voice_member_heard(audio, table, packet("a", 960), t0 + 1s));
    // several members, reported in member order
    EXPECT_TRUE(voice_member_heard(audio, table, packet("b", 960), t0 + 1s));
    EXPECT_EQ(voice_members_gone_quiet(audio, t0 + 2s), (std::vector<std::string>{"a", "b"}));
}

TEST(VoiceMembers, AudioUnderEndlessNewIdsKeepsTheMemberTableBounded) {
    VoiceAudioState audio;
    const auto table = voice_ulaw_decode_table();
    const auto t0 = Clock::now();
    // a service (or a forged datagram) naming a new member in every packet
    for (int i = 0; i < 5000; ++i) voice_member_heard(audio, table, packet("m" + std::to_string(i), 960), t0);
    ASSERT_EQ(audio.members.size(), k_voice_member_limit);
    // while every member speaks a stranger makes no entry and nobody loses queued audio
    EXPECT_FALSE(voice_member_heard(audio, table, packet("late", 960), t0));
    EXPECT_FALSE(audio.members.contains("late"));
    EXPECT_EQ(audio.members.at("m0").queue.size(), 960u);
    EXPECT_FALSE(voice_member_heard(audio, table, packet("m0", 960), t0));
    EXPECT_EQ(audio.members.at("m0").queue.size(), 1920u);

    // once members have gone quiet a new one takes the place of the one silent longest
    const auto t1 = t0 + 1s;
    voice_member_heard(audio, table, packet("m1", 960), t1 - 400ms);
    EXPECT_EQ(voice_members_gone_quiet(audio, t1).size(), k_voice_member_limit);
    EXPECT_TRUE(voice_member_heard(audio, table, packet("late", 960), t1));
    EXPECT_EQ(audio.members.size(), k_voice_member_limit);
    EXPECT_TRUE(audio.members.contains("late"));
    EXPECT_TRUE(audio.members.contains("m1"));
}

}  // namespace voice_members_test
}  // namespace velorn::app::voice
