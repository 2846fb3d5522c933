#include "core/src/link/api/rate_limit.hpp"

#include <algorithm>

namespace velorn::core::link::api {
namespace {

constexpr auto k_window = std::chrono::seconds(60);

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
    // Drop admissions 60 s old or older; a stamp later than now also stops the dropping.
    while (!queue.empty() && queue.front() <= now &&
           std::chrono::duration_cast<std::chrono::seconds>(now - queue.front()) >= k_window)
        queue.pop_front();
    if (queue.size() >= rate_limit_budget(bucket) + headroom) return false;
    queue.push_back(now);
    return true;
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
