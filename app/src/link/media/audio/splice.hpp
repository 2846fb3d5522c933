#pragma once
// Changing the length of a playout queue without changing its pitch: a stretch of whole periods of
// the sound at the queue's front is cut out, or played twice, across a 5 ms crossfade. The length of
// the stretch is the lag at which the sound best matches itself, so a steady tone comes out of the
// splice with its frequency and phase, and silence is cut wherever it is. Speeding playback up by
// dropping single frames instead raises the pitch of everything heard while it lasts.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace velorn::app::link::media::audio {

// Frames at 48 kHz.
inline constexpr unsigned k_splice_window = 240;   // the crossfade and the span compared
inline constexpr unsigned k_splice_min_lag = 96;   // 2 ms: periods of voices and notes lie above it
inline constexpr unsigned k_splice_max_lag = 960;  // 20 ms at most in one splice

struct SpliceFit {
    unsigned lag = 0;    // frames
    float score = 0.0f;  // normalised correlation of the front with the sound `lag` frames later
    bool quiet = false;  // both are silence (below -60 dBFS): any lag splices unheard
};

// Working storage of the search, kept by the queue's owner so that a splice allocates nothing.
struct SpliceScratch {
    std::vector<float> mono;
    std::vector<double> scores;
    std::vector<float> blend;
};

// A lag in [min_lag, max_lag] at which the interleaved queue's sound repeats itself: of those that
// match about as well as the best one, the longest not above `want` (the frames the caller means to
// cut or add), else the shortest. Silence answers `want` within the bounds. None when the queue
// holds fewer than max_lag + k_splice_window frames or min_lag > max_lag.
std::optional<SpliceFit> splice_best_lag(const std::deque<float>& queue, unsigned channels, unsigned min_lag,
                                         unsigned max_lag, unsigned want, SpliceScratch& scratch);
// Cuts `lag` frames out of the front: the first k_splice_window frames fade into the ones `lag` later.
// The queue must hold lag + k_splice_window frames.
void splice_remove(std::deque<float>& queue, unsigned channels, unsigned lag, SpliceScratch& scratch);
// Plays the first `lag` frames twice: after them the sound fades from where it was back into the
// front's continuation. The queue must hold lag + k_splice_window frames.
void splice_repeat(std::deque<float>& queue, unsigned channels, unsigned lag, SpliceScratch& scratch);

}  // namespace velorn::app::link::media::audio
