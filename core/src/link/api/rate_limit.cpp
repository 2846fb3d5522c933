#include "core/src/link/api/rate_limit.hpp"

#include <algorithm>

namespace velorn::core::link::api {
namespace {

constexpr auto k_window = std::chrono::seconds(60);

std::uint64_t secs_up(std::chrono::steady_clock::duration d) {
    if (d <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto whole = std::chrono::ceil<std::chrono::seconds>(d).count();
    return static_cast<std::uint64_t>(whole);
}

// Drops admissions 60 s old or older; a stamp later than now also stops the dropping.
void prune_window(std::deque<Instant>& queue, Instant now) {
    while (!queue.empty() && queue.front() <= now &&
           std::chrono::duration_cast<std::chrono::seconds>(now - queue.front()) >= k_window)
        queue.pop_front();
}

}  // namespace

std::string_view rate_limit_bucket(std::string_view method, std::string_view path) {
    path = path.substr(0, path.find('?'));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.size() > 8 && path.starts_with("/api/kvm/")) {
        if (method == "GET") return "kvm-read";
        if (method == "POST" && path == "/api/kvm/sessions") return "kvm-create";
        if (method == "POST" && path.ends_with("/ticket")) return "kvm-ticket";
        return "kvm-write";
    }
    if (method == "GET") return "link-read";
    if (method == "POST") {
        if (path == "/api/link/sessions") return "link-create";
        if (path.ends_with("/ticket")) return "tickets";
    }
    return "link-write";
}

std::size_t rate_limit_budget(std::string_view bucket) {
    return bucket == "link-read" || bucket == "kvm-read" || bucket == "tickets" || bucket == "kvm-ticket" ? 270
                                                                                                      : 54;
}

bool RateLimiter::in_cooldown(std::string_view bucket, Instant now) {
    std::lock_guard lock(m_cooldown_mutex);
    auto it = m_cooldowns.find(bucket);
    return it != m_cooldowns.end() && now < it->second.until;
}

bool RateLimiter::try_acquire(std::string_view bucket, Instant now, std::size_t headroom) {
    std::lock_guard lock(m_window_mutex);
    auto it = m_windows.find(bucket);
    if (it == m_windows.end()) it = m_windows.emplace(std::string(bucket), std::deque<Instant>{}).first;
    auto& queue = it->second;
    prune_window(queue, now);
    if (queue.size() >= rate_limit_budget(bucket) + headroom) return false;
    queue.push_back(now);
    return true;
}

std::uint64_t RateLimiter::cooldown_secs(std::string_view bucket, Instant now) {
    std::lock_guard lock(m_cooldown_mutex);
    auto it = m_cooldowns.find(bucket);
    if (it == m_cooldowns.end() || now >= it->second.until) return 0;
    return secs_up(it->second.until - now);
}

std::uint64_t RateLimiter::window_wait_secs(std::string_view bucket, Instant now, std::size_t headroom) {
    std::lock_guard lock(m_window_mutex);
    auto it = m_windows.find(bucket);
    if (it == m_windows.end()) return 0;
    auto& queue = it->second;
    prune_window(queue, now);
    const std::size_t room = rate_limit_budget(bucket) + headroom;
    if (queue.size() < room) return 0;
    // The request fits once the admissions that fill the window beyond it have left it: the one at
    // place size - room leaves 60 s after its stamp.
    const Instant frees = queue[queue.size() - room] + k_window;
    return std::max<std::uint64_t>(secs_up(frees - now), 1);
}

std::uint64_t RateLimiter::on_429(std::string_view bucket, std::optional<std::uint64_t> retry_after_secs,
                                  Instant now) {
    std::lock_guard lock(m_cooldown_mutex);
    auto it = m_cooldowns.find(bucket);
    if (it == m_cooldowns.end()) it = m_cooldowns.emplace(std::string(bucket), Cooldown{}).first;
    Cooldown& entry = it->second;
    if (entry.strikes < UINT32_MAX) ++entry.strikes;
    std::uint64_t secs = 0;
    if (retry_after_secs) {
        secs = std::clamp<std::uint64_t>(*retry_after_secs, 1, 120);
    } else {
        secs = std::min<std::uint64_t>(5ull << std::min<std::uint32_t>(entry.strikes - 1, 4), 60);
    }
    entry.until = now + std::chrono::seconds(secs);
    return secs;
}

void RateLimiter::clear(std::string_view bucket) {
    std::lock_guard lock(m_cooldown_mutex);
    if (auto it = m_cooldowns.find(bucket); it != m_cooldowns.end()) m_cooldowns.erase(it);
}

std::shared_ptr<RateLimiter> link_rate_limiter() {
    // Never destroyed: requests may still run while statics are torn down at exit.
    static const auto* limiter = new std::shared_ptr<RateLimiter>(std::make_shared<RateLimiter>());
    return *limiter;
}

}  // namespace velorn::core::link::api
