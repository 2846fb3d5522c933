// Jitter buffer: fill, play, underrun and the once-a-second target adaptation.

#include "app/src/link/media/audio/jitter.hpp"

#include <algorithm>
#include <cmath>

namespace velorn::app::link::media::audio {

namespace {

constexpr float k_decay = 0.981f;
constexpr float k_silence = 0.0001f;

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

}  // namespace

JitterBuffer::JitterBuffer(unsigned ch, unsigned tgt, unsigned min_tgt, unsigned max_tgt)
    : channels(ch == 0 ? 1 : ch), last_frame(channels, 0.0f), target(tgt), min_target(min_tgt), max_target(max_tgt) {}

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
        } else {
            const bool audio = jitter_fade_fill(jb, out, 0, frames);
            jitter_window_check(jb);
            return audio;
        }
    }
    if (out.size() >= ch) {
        for (std::size_t f = 0; f < frames; ++f) {
            ++jb.frame_counter;
            if (jb.frame_counter % 100 == 0) {
                if (jb.queue.size() > (static_cast<std::size_t>(jb.target) + 960) * ch) {
                    jb.queue.erase(jb.queue.begin(), jb.queue.begin() + static_cast<std::ptrdiff_t>(ch));
                } else if (jb.queue.size() >= ch && jb.queue.size() / ch < jb.target / 2) {
                    std::copy(jb.last_frame.begin(), jb.last_frame.end(), out.begin() + static_cast<std::ptrdiff_t>(f * ch));
                    continue;
                }
            }
            if (jb.queue.size() < ch) {
                jb.primed = false;
                jb.fade_in = k_fade_in_frames;
                jitter_raise(jb, 960);
                jb.frames_since_change = 0;
                jb.late_in_window = true;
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
    jitter_window_check(jb);
    return true;
}

void jitter_reset(JitterBuffer& jb) {
    jb.queue.clear();
    jb.primed = false;
    jb.fade_in = k_fade_in_frames;
    std::fill(jb.last_frame.begin(), jb.last_frame.end(), 0.0f);
}

void jitter_note_late(JitterBuffer& jb) {
    if (jb.late_in_window) return;
    jitter_raise(jb, 480);
    jb.frames_since_change = 0;
    jb.late_in_window = true;
}

}  // namespace velorn::app::link::media::audio
