// Pitch-keeping splices of a playout queue.

#include "app/src/link/media/audio/splice.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velorn::app::link::media::audio {

namespace {

// Below this mean square (-60 dBFS) the sound is taken as silence.
constexpr double k_quiet_power = 1e-6;
// Lags scoring within this of the best are as good (a tone matches itself at every multiple of its
// period): the one nearest to what the caller wants is taken.
constexpr double k_score_slack = 0.002;

float splice_weight(unsigned f) {
    return 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * (static_cast<float>(f) + 0.5f) /
                                  static_cast<float>(k_splice_window));
}

// Normalised correlation of mono[0..window) with mono[lag..lag+window), every `step`th sample.
double splice_score(const std::vector<float>& mono, unsigned lag, unsigned step) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (unsigned i = 0; i < k_splice_window; i += step) {
        const double a = mono[i];
        const double b = mono[i + lag];
        ab += a * b;
        aa += a * a;
        bb += b * b;
    }
    if (aa <= 0.0 || bb <= 0.0) return 0.0;
    return ab / std::sqrt(aa * bb);
}

}  // namespace

std::optional<SpliceFit> splice_best_lag(const std::deque<float>& queue, unsigned channels, unsigned min_lag,
                                         unsigned max_lag, unsigned want, SpliceScratch& scratch) {
    if (channels == 0 || min_lag == 0 || min_lag > max_lag) return std::nullopt;
    const std::size_t span = std::size_t{max_lag} + k_splice_window;
    if (queue.size() / channels < span) return std::nullopt;
    auto& mono = scratch.mono;
    mono.resize(span);
    double power = 0.0;
    for (std::size_t f = 0; f < span; ++f) {
        float sum = 0.0f;
        for (unsigned c = 0; c < channels; ++c) sum += queue[f * channels + c];
        mono[f] = sum / static_cast<float>(channels);
        power += static_cast<double>(mono[f]) * mono[f];
    }
    if (power / static_cast<double>(span) < k_quiet_power) return SpliceFit{std::clamp(want, min_lag, max_lag), 1.0f, true};

    // Every second lag on every second sample first, then the neighbours of the chosen one in full.
    auto& scores = scratch.scores;
    scores.clear();
    double best = -2.0;
    for (unsigned lag = min_lag; lag <= max_lag; lag += 2) {
        scores.push_back(splice_score(mono, lag, 2));
        best = std::max(best, scores.back());
    }
    // The longest good lag not above `want`, else the shortest good one.
    std::size_t pick = scores.size();
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] < best - k_score_slack) continue;
        if (min_lag + 2 * i <= want || pick == scores.size()) pick = i;
        if (min_lag + 2 * i > want) break;
    }
    const unsigned best_lag = min_lag + 2 * static_cast<unsigned>(pick);
    double fine = -2.0;
    unsigned fine_lag = best_lag;
    for (unsigned lag = best_lag > min_lag ? best_lag - 1 : best_lag; lag <= std::min(max_lag, best_lag + 1); ++lag) {
        const double s = splice_score(mono, lag, 1);
        if (s > fine) {
            fine = s;
            fine_lag = lag;
        }
    }
    return SpliceFit{fine_lag, static_cast<float>(fine), false};
}

void splice_remove(std::deque<float>& queue, unsigned channels, unsigned lag, SpliceScratch& scratch) {
    // The front is read whole before any of it is written: with a lag shorter than the crossfade the
    // two spans overlap.
    auto& front = scratch.blend;
    front.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(std::size_t{k_splice_window} * channels));
    for (unsigned f = 0; f < k_splice_window; ++f) {
        const float w = splice_weight(f);
        for (unsigned c = 0; c < channels; ++c) {
            const std::size_t to = (std::size_t{lag} + f) * channels + c;
            queue[to] = front[std::size_t{f} * channels + c] * (1.0f - w) + queue[to] * w;
        }
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(std::size_t{lag} * channels));
}

void splice_repeat(std::deque<float>& queue, unsigned channels, unsigned lag, SpliceScratch& scratch) {
    auto& head = scratch.blend;
    head.resize((std::size_t{lag} + k_splice_window) * channels);
    for (std::size_t i = 0; i < std::size_t{lag} * channels; ++i) head[i] = queue[i];
    for (unsigned f = 0; f < k_splice_window; ++f) {
        const float w = splice_weight(f);
        for (unsigned c = 0; c < channels; ++c) {
            const std::size_t front = std::size_t{f} * channels + c;
            const std::size_t later = (std::size_t{lag} + f) * channels + c;
            head[later] = queue[later] * (1.0f - w) + queue[front] * w;
        }
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(std::size_t{k_splice_window} * channels));
    queue.insert(queue.begin(), head.begin(), head.end());
}

}  // namespace velorn::app::link::media::audio
