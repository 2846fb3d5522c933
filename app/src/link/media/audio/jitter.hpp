#pragma once
// The playout buffer of one received stream: a small backlog at a target depth, hold-and-fade over
// gaps, a fade-in after them, drift correction by one frame per 100, and a target that adapts to the
// network once a second. Counts are frames at 48 kHz (one sample per channel). No lock: the owner
// serialises push and pull.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace velorn::app::link::media::audio {

inline constexpr unsigned k_fade_in_frames = 240;

struct JitterBuffer {
    JitterBuffer(unsigned channels, unsigned target, unsigned min_target, unsigned max_target);

    std::deque<float> queue;  // interleaved, oldest first
    unsigned channels;
    std::vector<float> last_frame;
    unsigned target;
    unsigned min_target;
    unsigned max_target;
    std::uint64_t frame_counter = 0;
    std::uint64_t frames_since_change = 0;
    std::optional<std::uint64_t> window_min_level;
    std::uint64_t window_frames = 0;
    unsigned fade_in = k_fade_in_frames;
    bool primed = false;
    bool late_in_window = false;
};

// Appends whole frames (a trailing partial frame is ignored) and trims the oldest on overflow.
void jitter_push(JitterBuffer& jb, std::span<const float> samples);
// Writes `out.size()` samples (whole frames); true when the block carried audio. Allocates nothing.
bool jitter_pull(JitterBuffer& jb, std::span<float> out);
// Back to an empty filling state; the target and the window statistics stay.
void jitter_reset(JitterBuffer& jb);
// A late packet: raise the target once per window and keep the window from raising it again.
void jitter_note_late(JitterBuffer& jb);

}  // namespace velorn::app::link::media::audio
