#pragma once
// What one voice connection's receive loop, level loop, commands and both device handlers share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace velorn::app::voice {

inline constexpr std::size_t k_voice_prebuffer = 2880;     // 60 ms before a member is played
inline constexpr std::size_t k_voice_queue_limit = 16000;  // oldest samples go beyond this
// Members kept at once: every datagram may name a new one, and nothing else ends an entry while in a room.
inline constexpr std::size_t k_voice_member_limit = 256;

struct VoiceMember {
    std::deque<float> queue;  // 48 kHz mono
    std::chrono::steady_clock::time_point last_heard{};
    float gain = 1.0f;
    bool playing = false;  // false while refilling to the prebuffer
    bool speaking = false;
    // What the page was last told of `speaking`, and when.
    bool announced = false;
    std::chrono::steady_clock::time_point announced_at{};
};

// How many speaking changes the page has been told lately, over all members together.
struct VoiceSpeakingBudget {
    // The current window began with its first change; `told` changes in it so far.
    std::chrono::steady_clock::time_point window_start{};
    std::size_t told = 0;
    // A change was left untold for want of room in a window: until a level pass has told them all,
    // new speakers wait for the pass too, so those left are not overtaken again and again.
    bool backlog = false;
    // Where the next pass begins telling: the first member the last pass left untold.
    std::string resume_at;
};

struct VoiceAudioState {
    std::mutex members_lock;
    std::map<std::string, VoiceMember> members;
    VoiceSpeakingBudget speaking_budget;  // under members_lock
    std::mutex volumes_lock;
    std::map<std::string, float> volumes;
    std::atomic<float> level{0.0f};
    std::atomic<std::uint16_t> seq{0};
    std::atomic<bool> muted{false};
    std::atomic<bool> deafened{false};
};

}  // namespace velorn::app::voice
