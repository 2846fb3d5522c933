#include "app/src/link/media/rate/screen_rate.hpp"

#include <algorithm>
#include <cmath>

namespace velorn::app::link::media::rate {
namespace {

constexpr std::uint32_t k_floor_kbps = 500;

std::uint32_t per_monitor(std::uint32_t total, std::uint32_t monitors, std::uint32_t floor) {
    return std::max(total / std::max<std::uint32_t>(monitors, 1), floor);
}

bool undivided(std::uint8_t path) { return path == 0 || path == 4 || path == 5; }

std::uint32_t round_kbps(double kbps) {
    if (std::isnan(kbps)) return 0;
    return static_cast<std::uint32_t>(std::clamp(std::round(kbps), 0.0, 4'294'967'295.0));
}

}  // namespace

std::uint32_t start_kbps(std::uint8_t path, std::uint32_t monitors) {
    if (undivided(path)) return 25'000;
    if (path == 1) return per_monitor(12'000, monitors, 1500);
    if (path == 2) return per_monitor(6'000, monitors, 1500);
    return per_monitor(4'000, monitors, 1500);
}

std::uint32_t start_ceiling(std::uint8_t path, std::uint32_t monitors) {
    if (undivided(path)) return 60'000;
    if (path == 1) return per_monitor(15'000, monitors, 1500);
    if (path == 3) return 1500;
    return per_monitor(8'000, monitors, 1500);
}

std::uint32_t running_ceiling(std::uint8_t path, std::uint32_t monitors) {
    if (undivided(path)) return 60'000;
    if (path == 1) return per_monitor(15'000, monitors, k_floor_kbps);
    if (path == 3) return k_floor_kbps;
    return per_monitor(8'000, monitors, k_floor_kbps);
}

std::uint32_t first_bitrate(std::uint8_t path, std::uint32_t monitors) {
    return std::min(start_kbps(path, monitors), start_ceiling(path, monitors));
}

RateState rate_state_new(std::uint8_t path, std::uint32_t monitors, std::uint32_t first, Clock::time_point now) {
    RateState s;
    s.ceiling = running_ceiling(path, monitors);
    s.applied = std::min(std::max(first, k_floor_kbps), s.ceiling);
    s.target = s.applied;
    s.last_increase = now;
    s.last_congestion = now;
    return s;
}

RateDecision rate_on_feedback(RateState& s, const mt::SendFeedback& v, Clock::time_point now) {
    using namespace std::chrono_literals;
    RateDecision out;
    if (v.key_frame_requests != s.last_key_requests) {
        s.last_key_requests = v.key_frame_requests;
        out.key_frame = true;
    }
    const bool fresh = v.link_figure != s.snapshot.link_figure || v.loss_permille != s.snapshot.loss_permille ||
                       v.remb_kbps != s.snapshot.remb_kbps;
    s.snapshot = v;
    const double cap = v.remb_kbps != 0 ? std::min(0.9 * v.remb_kbps, double(s.ceiling)) : double(s.ceiling);

    bool decrease = false;
    bool delay_congested = false;
    if (fresh && v.link_figure != 0) {
        s.figures.emplace_back(now, v.link_figure);
        while (!s.figures.empty() && now - s.figures.front().first > 10s) s.figures.pop_front();
        std::uint32_t m = s.figures.front().second;
        for (const auto& [at, f] : s.figures) m = std::min(m, f);
        const double f = v.link_figure;
        if (s.has_previous_figure && f > m + std::max(m / 2.0, 20.0) && f > s.previous_figure + 5.0) {
            delay_congested = true;
        } else {
            s.has_previous_figure = true;
        }
        s.previous_figure = v.link_figure;
    }
    if (delay_congested || v.loss_permille > 50) {
        decrease = true;
    } else if (v.loss_permille >= 20) {
        s.last_congestion = now;
    } else if (now - s.last_congestion >= 2s && now - s.last_increase >= 2s) {
        s.target *= 1.05;
        s.last_increase = now;
    }
    if (decrease) {
        s.last_congestion = now;
        if (!s.last_decrease || (now >= *s.last_decrease && now - *s.last_decrease >= 300ms)) {
            s.target *= 0.85;
            s.last_decrease = now;
        }
    }
    if (s.target > cap) s.target = cap;
    s.target = std::max(s.target, double(k_floor_kbps));
    const std::uint32_t k = round_kbps(s.target);
    const std::uint32_t capped = round_kbps(cap);
    bool tell = false;
    if (k == k_floor_kbps) {
        tell = s.applied != k_floor_kbps;
    } else if (k != s.applied) {
        const double moved = std::abs(double(k) - double(s.applied));
        tell = moved >= 0.03 * s.applied || k == capped;
    }
    if (tell) {
        s.applied = k;
        out.bitrate = k;
    }
    return out;
}

void rate_reset(std::span<RateCapture* const> captures, std::uint8_t path, Clock::time_point now) {
    const auto n = static_cast<std::uint32_t>(captures.size());
    for (RateCapture* c : captures) {
        RateState& s = c->rate();
        s.ceiling = running_ceiling(path, n);
        const std::uint32_t applied = std::min(std::max(s.applied, k_floor_kbps), s.ceiling);
        s.figures.clear();
        s.has_previous_figure = false;
        s.last_increase = now;
        s.last_congestion = now;
        s.last_decrease.reset();
        s.target = applied;
        s.snapshot = {};
        if (applied != s.applied) {
            s.applied = applied;
            c->set_bitrate(applied);
        }
    }
}

void rate_pass(std::span<RateCapture* const> captures, Clock::time_point now) {
    for (RateCapture* c : captures) {
        const mt::VideoTrackInput* input = c->feedback();
        if (!input) continue;
        std::uint64_t version = 0;
        const mt::SendFeedback value = input->feedback(&version);
        RateState& s = c->rate();
        if (version == s.seen_version) continue;
        s.seen_version = version;
        const RateDecision d = rate_on_feedback(s, value, now);
        if (d.key_frame) c->request_key_frame();
        if (d.bitrate) c->set_bitrate(*d.bitrate);
    }
}

}  // namespace velorn::app::link::media::rate
