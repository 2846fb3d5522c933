#pragma once
// Room members as the receive and level loops see them: incoming audio into each member's queue, and
// who starts and stops speaking. Both return what to announce; the caller emits after the members
// lock is released, so the audio handlers never wait on an event.

#include <chrono>
#include <string>
#include <vector>

#include "app/src/voice/audio_state.hpp"
#include "app/src/voice/ulaw.hpp"
#include "app/src/voice/wire.hpp"

namespace velorn::app::voice {

inline constexpr std::chrono::milliseconds k_voice_speaking_hold{300};

// Appends the decoded samples (oldest dropped beyond the queue limit); true when the member was
// silent and now speaks. A new member takes its gain from the volumes, else 1.
bool voice_member_heard(VoiceAudioState& audio, const VoiceUlawTable& table, const VoiceMemberAudio& heard,
                        std::chrono::steady_clock::time_point now);

// Members that spoke and have been silent for more than the hold, in member order; marked silent.
std::vector<std::string> voice_members_gone_quiet(VoiceAudioState& audio, std::chrono::steady_clock::time_point now);

}  // namespace velorn::app::voice
