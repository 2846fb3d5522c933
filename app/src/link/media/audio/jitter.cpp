// Jitter buffer: fill, play, underrun, the once-a-second target adaptation and the splices that keep
// the backlog near its target.

#include "app/src/link/media/audio/jitter.hpp"

#include <algorithm>
#include <cmath>

namespace velorn::app::link::media::audio {

namespace {

constexpr float k_decay = 0.981f;
constexpr float k_silence = 0.0001f;
// A match this close splices without an audible seam.
constexpr float k_splice_min_score = 0.9f;

// Hold-and-fade from the last frame for output frames [from, frames); true when any value is audible.
bool jitter_fade_fill(JitterBuffer& jb, std::span<float> out, std::size_t from, std::size_t frames) {
    bool audio = false;
    for (std::size_t f = from; f < frames; ++f) {
        for (unsigned i = 0; i < jb.channels; ++i) {
            float v = jb.last_frame[i] * k_decay;
            if (std::fabs(v) < k_silence) v = 0.0f;
            jb.last_frame[i] = v;
            out[f * jb.channels + i] = v;
            if (std::fabs(v) >= k_silence) audio = true;
        }
    }
    return audio;
}

void jitter_raise(JitterBuffer& jb, unsigned step) {
    const unsigned raised = std::min(jb.max_target, jb.target + step);
    if (raised > jb.target) jb.target = raised;
}

void jitter_window_check(JitterBuffer& jb) {
    if (jb.window_frames <= 47'999) return;
    if (jb.primed && jb.window_min_level && *jb.window_min_level <= 95 && !jb.late_in_window) {
        jitter_raise(jb, 480);
        jb.frames_since_change = 0;
    } else if (jb.window_min_level && jb.frames_since_change >= 480'000 && *jb.window_min_level > jb.target / 2 &&
               jb.target > jb.min_target) {
        jb.target = std::max(jb.min_target, jb.target >= 240 ? jb.target - 240 : 0u);
        jb.frames_since_change = 0;
    }
    jb.window_min_level.reset();
    jb.window_frames = 0;
    jb.late_in_window = false;
}

void jitter_period_reset(JitterBuffer& jb) {
    jb.period_low.reset();
    jb.period_high = 0;
    jb.period_frames = 0;
}

// After a pull: the level before it (`before`, the highest it had) and the level it left (the lowest)
// count towards the period, and a period that ends decides what the splices are to do. Too much: its
// lowest level stayed above the target, so the network's bursts or a fast sender left a backlog the
// listener hears as delay. Too little: even its highest level stayed below half the target, so a
// slow sender drains the buffer towards an underrun.
void jitter_period_note(JitterBuffer& jb, std::uint64_t before, std::size_t frames) {
    const std::uint64_t level = jb.queue.size() / jb.channels;
    jb.period_low = jb.period_low ? std::min(*jb.period_low, level) : level;
    jb.period_high = std::max(jb.period_high, before);
    jb.period_frames += frames;
    jb.since_splice += frames;
    if (jb.period_frames < k_jitter_period) return;
    if (*jb.period_low > std::uint64_t{jb.target} + k_jitter_excess)
        jb.splice_pending = static_cast<std::int64_t>(*jb.period_low - jb.target);
    else if (jb.period_high < jb.target / 2)
        jb.splice_pending = -static_cast<std::int64_t>(jb.target / 2 - jb.period_high);
    else
        jb.splice_pending = 0;
    jitter_period_reset(jb);
}

// Before a block plays: one splice towards what the last period decided, when the queue holds enough
// sound to find the period in. A search that finds no close match waits for the next block, up to
// k_splice_tries times; silence splices at once.
void jitter_splice(JitterBuffer& jb) {
    if (jb.splice_pending == 0 || jb.fade_in > 0 || jb.since_splice < k_splice_spacing) return;
    const std::uint64_t level = jb.queue.size() / jb.channels;
    if (level < std::uint64_t{k_splice_min_lag} + k_splice_window) return;
    const std::uint64_t want =
        static_cast<std::uint64_t>(jb.splice_pending > 0 ? jb.splice_pending : -jb.splice_pending);
    if (want < k_splice_min_lag) {
        jb.splice_pending = 0;  // less than the shortest period left: not worth a seam
        return;
    }
    const auto max_lag = static_cast<unsigned>(std::min<std::uint64_t>(k_splice_max_lag, level - k_splice_window));
    auto fit = splice_best_lag(jb.queue, jb.channels, k_splice_min_lag, max_lag,
                               static_cast<unsigned>(std::min<std::uint64_t>(want, k_splice_max_lag)), jb.scratch);
    if (!fit) return;
    if (!fit->quiet && fit->score < k_splice_min_score && ++jb.splice_misses < k_splice_tries) return;
    if (jb.splice_pending > 0) {
        splice_remove(jb.queue, jb.channels, fit->lag, jb.scratch);
        jb.splice_pending -= fit->lag;
    } else {
        splice_repeat(jb.queue, jb.channels, fit->lag, jb.scratch);
        jb.splice_pending += fit->lag;
    }
    jb.since_splice = 0;
    jb.splice_misses = 0;
}

}  // namespace

JitterBuffer::JitterBuffer(unsigned ch, unsigned tgt, unsigned min_tgt, unsigned max_tgt)
    : channels(ch == 0 ? 1 : ch), last_frame(channels, 0.0f), target(tgt), min_target(min_tgt), max_target(max_tgt) {
    // The splices' storage, so that the playback callback does not allocate it.
    scratch.mono.reserve(k_splice_max_lag + k_splice_window);
    scratch.scores.reserve((k_splice_max_lag - k_splice_min_lag) / 2 + 1);
    scratch.blend.reserve((std::size_t{k_splice_max_lag} + k_splice_window) * channels);
}

void jitter_push(JitterBuffer& jb, std::span<const float> samples) {
    const std::size_t whole = samples.size() - samples.size() % jb.channels;
    jb.queue.insert(jb.queue.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(whole));
    const std::size_t limit = (4ull * jb.target + 1920) * jb.channels;
    if (jb.queue.size() > limit) {
        std::size_t drop = jb.queue.size() - static_cast<std::size_t>(jb.target) * jb.channels;
        drop -= drop % jb.channels;
        jb.queue.erase(jb.queue.begin(), jb.queue.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

bool jitter_pull(JitterBuffer& jb, std::span<float> out) {
    const std::size_t ch = jb.channels;
    const std::size_t frames = out.size() / ch;
    jb.window_frames += frames;
    if (!jb.primed) {
        if (jb.queue.size() / ch >= jb.target) {
            jb.primed = true;
            jitter_period_reset(jb);
        } else {
            const bool audio = jitter_fade_fill(jb, out, 0, frames);
            jitter_window_check(jb);
            return audio;
        }
    }
    const std::uint64_t before = jb.queue.size() / ch;
    if (out.size() >= ch) {
        jitter_splice(jb);
        for (std::size_t f = 0; f < frames; ++f) {
            ++jb.frame_counter;
            if (jb.queue.size() < ch) {
                ++jb.underruns;
                jb.primed = false;
                jb.fade_in = k_fade_in_frames;
                jitter_raise(jb, 960);
                jb.frames_since_change = 0;
                jb.late_in_window = true;
                jb.splice_pending = 0;
                jitter_period_reset(jb);
                const bool audio = jitter_fade_fill(jb, out, f, frames);
                jitter_window_check(jb);
                return f > 0 || audio;
            }
            float gain = 1.0f;
            if (jb.fade_in > 0) {
                --jb.fade_in;
                gain = 1.0f - static_cast<float>(jb.fade_in) / static_cast<float>(k_fade_in_frames);
            }
            for (std::size_t c = 0; c < ch; ++c) {
                const float s = jb.queue.front();
                jb.queue.pop_front();
                out[f * ch + c] = s * gain;
                jb.last_frame[c] = s * gain;
            }
        }
    }
    const std::uint64_t level = jb.queue.size() / ch;
    jb.window_min_level = jb.window_min_level ? std::min(*jb.window_min_level, level) : level;
    jb.frames_since_change += frames;
    jitter_period_note(jb, before, frames);
    jitter_window_check(jb);
    return true;
}

void jitter_reset(JitterBuffer& jb) {
    jb.queue.clear();
    jb.primed = false;
    jb.fade_in = k_fade_in_frames;
    std::fill(jb.last_frame.begin(), jb.last_frame.end(), 0.0f);
    jb.splice_pending = 0;
    jitter_period_reset(jb);
}

void jitter_note_late(JitterBuffer& jb) {
    if (jb.late_in_window) return;
    jitter_raise(jb, 480);
    jb.frames_since_change = 0;
    jb.late_in_window = true;
}

}  // namespace velorn::app::link::media::audio
