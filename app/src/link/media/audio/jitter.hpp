#pragma once
// The playout buffer of one received stream: a small backlog at a target depth, hold-and-fade over
// gaps, a fade-in after them, and a target that adapts to the network once a second. A backlog that
// stays above the target (a burst the network held back, a sender's clock that runs fast) or below
// half of it (a slow one) is corrected by pitch-keeping splices of whole periods of the sound, never
// by playing faster or slower. Counts are frames at 48 kHz (one sample per channel). No lock: the
// owner serialises push and pull.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "app/src/link/media/audio/splice.hpp"

namespace velorn::app::link::media::audio {

inline constexpr unsigned k_fade_in_frames = 240;
// The level is judged over periods of this many frames played (250 ms): packets arrive in bursts and
// the device takes blocks, so the level of one moment says little.
inline constexpr unsigned k_jitter_period = 12'000;
// A period whose lowest level stays this far above the target shortens the backlog to the target.
inline constexpr unsigned k_jitter_excess = 240;
// Splices at least this far apart (60 ms of play), so that a long backlog is shortened gradually.
inline constexpr unsigned k_splice_spacing = 2880;
// Searches that found no good match before one is taken anyway (the sound has no steady period).
inline constexpr unsigned k_splice_tries = 8;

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
    // The lowest level a pull left and the highest one a pull found in the current period, and the
    // frames played in it.
    std::optional<std::uint64_t> period_low;
    std::uint64_t period_high = 0;
    std::uint64_t period_frames = 0;
    // Frames still to cut out (above 0) or to add (below 0) by splices, as the last period decided.
    std::int64_t splice_pending = 0;
    std::uint64_t since_splice = k_splice_spacing;
    unsigned splice_misses = 0;
    std::uint64_t underruns = 0;  // times a playing buffer ran dry
    SpliceScratch scratch;
};

// Appends whole frames (a trailing partial frame is ignored) and trims the oldest on overflow.
void jitter_push(JitterBuffer& jb, std::span<const float> samples);
// Writes `out.size()` samples (whole frames); true when the block carried audio. Allocates nothing
// but the occasional splice that lengthens the queue.
bool jitter_pull(JitterBuffer& jb, std::span<float> out);
// Back to an empty filling state; the target and the window statistics stay.
void jitter_reset(JitterBuffer& jb);
// A late packet: raise the target once per window and keep the window from raising it again.
void jitter_note_late(JitterBuffer& jb);

}  // namespace velorn::app::link::media::audio
