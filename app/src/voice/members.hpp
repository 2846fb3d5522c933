#pragma once
// Room members as the receive and level loops see them: incoming audio into each member's queue, and
// who starts and stops speaking. Both return what to announce; the caller emits after the members
// lock is released, so the audio handlers never wait on an event.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/src/voice/audio_state.hpp"
#include "app/src/voice/ulaw.hpp"
#include "app/src/voice/wire.hpp"

namespace velorn::app::voice {

inline constexpr std::chrono::milliseconds k_voice_speaking_hold{300};
// The page hears of one member's speaking at most once in this interval, whatever the datagram rate:
// a change that comes sooner is held back for a level pass, and one undone meanwhile is never told.
inline constexpr std::chrono::milliseconds k_voice_speaking_spacing{250};
// And over all members together at most this many changes in a window, however many members change
// (audio for ever new member ids would otherwise keep the page re-rendering the member list): the rest
// wait for a level pass, which goes on from the first member it left untold, so each member's last
// state still arrives.
inline constexpr std::chrono::milliseconds k_voice_speaking_window{250};
inline constexpr std::size_t k_voice_speaking_per_window = 10;

struct VoiceSpeakingChange {
    std::string user_id;
    bool speaking = false;
};

// Appends the decoded samples (oldest dropped beyond the queue limit); true when the member was
// silent, now speaks, and the page is to be told so now. A new member takes its gain from the
// volumes, else 1. `in_room` is asked under the members lock: without a room the audio is dropped,
// so a leave that clears the members after leaving the room leaves none behind.
bool voice_member_heard(VoiceAudioState& audio, const VoiceUlawTable& table, const VoiceMemberAudio& heard,
                        std::chrono::steady_clock::time_point now, const std::function<bool()>& in_room);

// The level loop's pass: members that spoke and have been silent for more than the hold are marked
// silent; the changes to tell the page now (those that went quiet, and those held back whose interval
// has passed), as many as the window has room for, in member order from the first one the last pass
// left untold.
std::vector<VoiceSpeakingChange> voice_speaking_changes(VoiceAudioState& audio, std::chrono::steady_clock::time_point now);

// Drops every member; the ids the page was last told speak, to be told they stopped.
std::vector<std::string> voice_members_clear(VoiceAudioState& audio);

}  // namespace velorn::app::voice
