#pragma once
// The client-side rate limit of the service's link and KVM API: requests are sorted into buckets by
// method and path; each bucket has a sliding 60-second budget, and a bucket the service answered
// with 429 cools down (Retry-After, else 5, 10, 20, 40, 60 s ...) until a reply other than 429.
//
// One limiter serves the whole process (link_rate_limiter()); tests make their own. Every client
// shares in the ownership of its limiter, so a request still under way never outlives it. Callers
// pass the monotonic instant from their Clock, so no call reads the time itself.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::core::link::api {

using Instant = std::chrono::steady_clock::time_point;

// "link-read", "link-create", "link-write", "tickets", "kvm-read", "kvm-create", "kvm-ticket" or "kvm-write".
std::string_view rate_limit_bucket(std::string_view method, std::string_view path);

// Requests per 60 seconds: 270 for the read buckets, "tickets" and "kvm-ticket", 54 for the others.
std::size_t rate_limit_budget(std::string_view bucket);

class RateLimiter {
public:
    // True while the bucket cools down after a 429.
    bool in_cooldown(std::string_view bucket, Instant now);
    // Whole seconds (rounded up) until the bucket's cool-down ends; 0 when it does not cool down.
    std::uint64_t cooldown_secs(std::string_view bucket, Instant now);
    // Whole seconds (rounded up, at least 1) until the bucket's window takes one more request with
    // `headroom`; 0 when it takes one now.
    std::uint64_t window_wait_secs(std::string_view bucket, Instant now, std::size_t headroom = 0);
    // Admits the request into the bucket's window and records it, or refuses it (nothing recorded).
    // `headroom` places beyond the budget are open to this request (a refusal that answers a waiting
    // peer when the budget is spent: at most one such request more in a window).
    bool try_acquire(std::string_view bucket, Instant now, std::size_t headroom = 0);
    // Records a 429 and returns the cool-down in seconds: the Retry-After value clamped to 1..120, or
    // without one 5 s doubled for each earlier consecutive 429, capped at 60.
    std::uint64_t on_429(std::string_view bucket, std::optional<std::uint64_t> retry_after_secs, Instant now);
    // A reply other than 429: the next 429 counts as the first again.
    void clear(std::string_view bucket);

private:
    struct Cooldown {
        Instant until;
        std::uint32_t strikes = 0;
    };
    // The two tables have separate locks; no call holds both.
    std::mutex m_window_mutex;
    std::map<std::string, std::deque<Instant>, std::less<>> m_windows;
    std::mutex m_cooldown_mutex;
    std::map<std::string, Cooldown, std::less<>> m_cooldowns;
};

// The process-wide limiter every link and KVM API request passes.
std::shared_ptr<RateLimiter> link_rate_limiter();

}  // namespace velorn::core::link::api
