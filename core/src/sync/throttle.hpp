#pragma once
// The bandwidth limit of sync transfers: one schedule for the whole process, so all paced transfers
// together stay within the limit. Each call reserves the time its bytes take at the limit, right after
// the reservations before it; idle time is not saved up.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/src/base/clock.hpp"

namespace velorn::core::sync {

class Throttle {
public:
    explicit Throttle(const Clock& clock) : m_clock(clock) {}

    // Kilobits (1,000 bits) per second; 0 lifts the limit and clears the schedule.
    void set_limit_kbps(std::uint32_t kbps);
    std::uint32_t limit_kbps() const { return m_limit.load(std::memory_order_relaxed); }

    // Reserves the transfer of `bytes` and returns how long the caller waits before going on (zero
    // without a limit or for no bytes).
    std::chrono::nanoseconds reserve(std::uint64_t bytes);

private:
    const Clock& m_clock;
    std::atomic<std::uint32_t> m_limit{0};
    std::mutex m_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_next_free;
};

}  // namespace velorn::core::sync
