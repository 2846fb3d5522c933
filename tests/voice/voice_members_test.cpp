// Member audio into the queues and the speaking state that follows it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "app/src/voice/members.hpp"

namespace velorn::app::voice {
namespace voice_members_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

VoiceMemberAudio packet(std::string id, std::size_t n, std::uint8_t code = 0x80) {
    return {std::move(id), std::vector<std::uint8_t>(n, code)};
}

// Audio heard while in a room.
bool heard_in_room(VoiceAudioState& audio, const VoiceUlawTable& table, const VoiceMemberAudio& p, Clock::time_point now) {
    return voice_member_heard(audio, table, p, now, [] { return true; });
}

// The members a level pass tells the page went quiet.
std::vector<std::string> gone_quiet(VoiceAudioState& audio, Clock::time_point now) {
    std::vector<std::string> ids;
    for (const auto& c : voice_speaking_changes(audio, now)) {
        EXPECT_FALSE(c.speaking) << c.user_id;
        ids.push_back(c.user_id);
    }
    return ids;
}

TEST(VoiceMembers, AudioFillsQueuesWithinTheLimit) {
    VoiceAudioState audio;
    const auto table = voice_ulaw_decode_table();
    audio.volumes["quiet"] = 0.25f;
    const auto t0 = Clock::now();
    // twenty 960-sample datagrams at once keep the newest 16,000 samples
    for (int i = 0; i < 20; ++i) {
        VoiceMemberAudio p{"a", std::vector<std::uint8_t>(960, static_cast<std::uint8_t>(i))};
        heard_in_room(audio, table, p, t0);
    }
    const auto& a = audio.members.at("a");
    ASSERT_EQ(a.queue.size(), k_voice_queue_limit);
    EXPECT_EQ(a.queue.back(), table[19]);
    EXPECT_EQ(a.queue.front(), table[19 - 16]);  // 16,000 = 16 whole datagrams and 640 of the 17th newest
    EXPECT_EQ(a.gain, 1.0f);
    EXPECT_FALSE(a.playing);

    // a member's first audio takes its volume; later volume changes are not read here
    heard_in_room(audio, table, packet("quiet", 10), t0);
    EXPECT_EQ(audio.members.at("quiet").gain, 0.25f);
    audio.volumes["quiet"] = 2.0f;
    heard_in_room(audio, table, packet("quiet", 10), t0);
    EXPECT_EQ(audio.members.at("quiet").gain, 0.25f);

    // empty audio and an empty user id still make a member that is heard
    EXPECT_TRUE(heard_in_room(audio, table, packet("", 0), t0));
    EXPECT_TRUE(audio.members.at("").queue.empty());
}

TEST(VoiceMembers, SpeakingFollowsTheAudio) {
    VoiceAudioState audio;
    const auto table = voice_ulaw_decode_table();
    const auto t0 = Clock::now();
    EXPECT_TRUE(heard_in_room(audio, table, packet("a", 960), t0));
    // steady audio keeps it without repeats; 300 ms exactly is not yet silence
    EXPECT_FALSE(heard_in_room(audio, table, packet("a", 960), t0 + 20ms));
    EXPECT_TRUE(gone_quiet(audio, t0 + 270ms).empty());
    EXPECT_TRUE(gone_quiet(audio, t0 + 320ms).empty());
    EXPECT_EQ(gone_quiet(audio, t0 + 321ms), std::vector<std::string>{"a"});
    EXPECT_TRUE(gone_quiet(audio, t0 + 900ms).empty());
    EXPECT_TRUE(heard_in_room(audio, table, packet("a", 960), t0 + 1s));
    // several members, reported in member order
    EXPECT_TRUE(heard_in_room(audio, table, packet("b", 960), t0 + 1s));
    EXPECT_EQ(gone_quiet(audio, t0 + 2s), (std::vector<std::string>{"a", "b"}));
}

// Audio that comes back just after each pass found the member silent (a peer's, or forged datagrams):
// the page hears of each member's change at most once in the spacing, its events alternate, and it is
// told the end once the audio stops.
TEST(VoiceMembers, SpeakingReachesThePageAtMostOncePerSpacing) {
    struct Case {
        const char* name;
        std::chrono::milliseconds period;  // between bursts
        int frames;                        // 20 ms datagrams a burst
    };
    const Case cases[] = {
        {"back right after each quiet pass", 401ms, 1},
        {"a datagram every 20 ms", 20ms, 1},
        {"bursts over the hold", 330ms, 3},
        {"gaps of 500 ms", 520ms, 1},
    };
    const auto table = voice_ulaw_decode_table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceAudioState audio;
        const auto t0 = Clock::now();
        struct Told {
            Clock::time_point at;
            bool speaking;
        };
        std::map<std::string, std::vector<Told>> told;
        const auto heard = [&](const std::string& id, Clock::time_point at) {
            if (heard_in_room(audio, table, packet(id, 960), at)) told[id].push_back({at, true});
        };
        // Two members, the second half a period behind; level passes every 100 ms, 10 s of it, then
        // a second of silence.
        auto next_pass = t0 + 100ms;
        for (auto at = t0; at < t0 + 11s; at += 1ms) {
            if (at < t0 + 10s) {
                for (const auto& [id, offset] : {std::pair{"a", 0ms}, std::pair{"b", c.period / 2}}) {
                    const auto into = (at - t0 + c.period - offset) % c.period;
                    if (at - t0 >= offset && into < c.frames * 20ms && into % 20ms == 0ms) heard(id, at);
                }
            }
            if (at >= next_pass) {
                next_pass += 100ms;
                for (const auto& change : voice_speaking_changes(audio, at))
                    told[change.user_id].push_back({at, change.speaking});
            }
        }
        ASSERT_EQ(told.size(), 2u);
        for (const auto& [id, events] : told) {
            SCOPED_TRACE(id);
            ASSERT_FALSE(events.empty());
            EXPECT_TRUE(events.front().speaking);
            EXPECT_FALSE(events.back().speaking);
            for (std::size_t i = 1; i < events.size(); ++i) {
                ASSERT_NE(events[i].speaking, events[i - 1].speaking) << "event " << i;
                ASSERT_GE(events[i].at - events[i - 1].at, k_voice_speaking_spacing) << "event " << i;
            }
        }
    }
}

TEST(VoiceMembers, AudioUnderEndlessNewIdsKeepsTheMemberTableBounded) {
    VoiceAudioState audio;
    const auto table = voice_ulaw_decode_table();
    const auto t0 = Clock::now();
    // a service (or a forged datagram) naming a new member in every packet
    std::vector<std::string> told_speaking;
    for (int i = 0; i < 5000; ++i) {
        const auto id = "m" + std::to_string(i);
        if (heard_in_room(audio, table, packet(id, 960), t0)) told_speaking.push_back(id);
    }
    ASSERT_EQ(audio.members.size(), k_voice_member_limit);
    // while every member speaks a stranger makes no entry and nobody loses queued audio
    EXPECT_FALSE(heard_in_room(audio, table, packet("late", 960), t0));
    EXPECT_FALSE(audio.members.contains("late"));
    EXPECT_EQ(audio.members.at("m0").queue.size(), 960u);
    EXPECT_FALSE(heard_in_room(audio, table, packet("m0", 960), t0));
    EXPECT_EQ(audio.members.at("m0").queue.size(), 1920u);

    // once members have gone quiet a new one takes the place of the one silent longest
    const auto t1 = t0 + 1s;
    heard_in_room(audio, table, packet("m1", 960), t1 - 400ms);
    // the page hears the end of those it was told speak; the others' start and end were never told
    EXPECT_EQ(gone_quiet(audio, t1), told_speaking);
    // those ends filled the window, so the newcomer's start waits for the pass after it
    EXPECT_EQ(told_speaking.size(), k_voice_speaking_per_window);
    EXPECT_FALSE(heard_in_room(audio, table, packet("late", 960), t1));
    EXPECT_EQ(audio.members.size(), k_voice_member_limit);
    EXPECT_TRUE(audio.members.contains("late"));
    EXPECT_TRUE(audio.members.contains("m1"));
    EXPECT_TRUE(voice_speaking_changes(audio, t1 + k_voice_speaking_window - 1ms).empty());
    const auto changes = voice_speaking_changes(audio, t1 + k_voice_speaking_window);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].user_id, "late");
    EXPECT_TRUE(changes[0].speaking);
}

// Audio for many members at once (a hostile service's fresh ids, or a full room coming and going): the
// page gets no more speaking events in any second than the windows allow, whatever the members do, a
// member who starts speaking meanwhile is told within the time the windows take to go round the table,
// and once the audio stops each member's last event is its own state.
TEST(VoiceMembers, SpeakingOverAllMembersStaysWithinTheWindowsAndEndsRight) {
    struct Case {
        const char* name;
        // Who is heard in the 20 ms datagram slot `slot` of the flood (slot 0 at t0).
        std::function<std::vector<std::string>(int slot)> flood;
    };
    const Case cases[] = {
        {"a fresh id in every datagram",
         [](int slot) {
             std::vector<std::string> ids;
             for (int k = 0; k < 5; ++k) ids.push_back("f" + std::to_string(slot * 5 + k));
             return ids;
         }},
        {"bursts of fresh ids",
         [](int slot) {
             std::vector<std::string> ids;
             if (slot % 5 == 0)
                 for (int k = 0; k < 200; ++k) ids.push_back("b" + std::to_string(slot * 200 + k));
             return ids;
         }},
        {"a full room coming and going",
         [](int slot) {
             std::vector<std::string> ids;
             for (int i = 0; i < 250; ++i)
                 if ((slot + i) % 25 < 3) ids.push_back("m" + std::to_string(i));
             return ids;
         }},
    };
    constexpr auto flood_for = 15s;
    constexpr auto zoe_from = 500ms;  // and on to the end
    constexpr auto ben_until = flood_for;
    // Nonempty windows begin at least a window apart, so a second meets at most one more than fit in it.
    constexpr std::size_t bound = k_voice_speaking_per_window * (1s / k_voice_speaking_window + 1);
    // Each window tells its count of members, going on from the first one left untold, and a window
    // opens at the first pass after the last one ended: one left untold waits at most this long.
    constexpr auto pass_period = 100ms;
    constexpr auto round_trip =
        (k_voice_speaking_window + pass_period) *
        ((k_voice_member_limit + k_voice_speaking_per_window - 1) / k_voice_speaking_per_window + 1);
    static_assert(round_trip < flood_for - zoe_from, "the flood outlasts a round of the windows");
    const auto table = voice_ulaw_decode_table();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceAudioState audio;
        const auto t0 = Clock::now();
        struct Told {
            Clock::time_point at;
            std::string id;
            bool speaking;
        };
        std::vector<Told> told;
        std::map<std::string, bool> shown;  // what the page shows, from the events
        const auto tell = [&](const std::string& id, bool speaking, Clock::time_point at) {
            told.push_back({at, id, speaking});
            EXPECT_NE(shown[id], speaking) << id << " told what the page already shows";
            shown[id] = speaking;
        };
        const auto heard = [&](const std::string& id, Clock::time_point at) {
            if (heard_in_room(audio, table, packet(id, 960), at)) tell(id, true, at);
        };
        // Datagrams every 20 ms, level passes every 100 ms (3 ms after a datagram slot), the flood and
        // then 12 s with only zoe speaking.
        for (auto at = t0; at < t0 + flood_for + 12s; at += 1ms) {
            const auto since = at - t0;
            if (since % 20ms == 0ms) {
                const int slot = static_cast<int>(since / 20ms);
                if (since >= zoe_from) heard("zoe", at);
                if (since < ben_until) heard("ben", at);
                if (since < flood_for)
                    for (const auto& id : c.flood(slot)) heard(id, at);
            }
            if (since % pass_period == 3ms)
                for (const auto& change : voice_speaking_changes(audio, at)) tell(change.user_id, change.speaking, at);
        }

        // the bound, over every second that begins with an event
        std::size_t most = 0;
        for (std::size_t i = 0, j = 0; i < told.size(); ++i) {
            while (j < told.size() && told[j].at < told[i].at + 1s) ++j;
            most = std::max(most, j - i);
        }
        EXPECT_LE(most, bound);
        EXPECT_GE(told.size(), 3u);

        // zoe, starting in the flood, is told within a round of the windows
        const auto zoe = std::find_if(told.begin(), told.end(), [](const Told& t) { return t.id == "zoe"; });
        ASSERT_NE(zoe, told.end());
        EXPECT_TRUE(zoe->speaking);
        EXPECT_LE(zoe->at - (t0 + zoe_from), round_trip);

        // nothing lost: the page ends showing zoe alone speaking, as the members are
        std::set<std::string> shown_speaking;
        for (const auto& [id, speaking] : shown)
            if (speaking) shown_speaking.insert(id);
        EXPECT_EQ(shown_speaking, std::set<std::string>{"zoe"});
        EXPECT_TRUE(shown.contains("ben"));
        for (const auto& [id, m] : audio.members) EXPECT_EQ(shown[id], m.speaking) << id;
    }
}

}  // namespace voice_members_test
}  // namespace velorn::app::voice
