#include "core/src/sync/throttle.hpp"

namespace velorn::core::sync {

void Throttle::set_limit_kbps(std::uint32_t kbps) {
    m_limit.store(kbps, std::memory_order_relaxed);
    if (kbps == 0) {
        std::lock_guard lock(m_mutex);
        m_next_free.reset();
    }
}

std::chrono::nanoseconds Throttle::reserve(std::uint64_t bytes) {
    if (bytes == 0) return {};
    const std::uint32_t limit = limit_kbps();
    if (limit == 0) return {};
    const double seconds = static_cast<double>(bytes) * 8.0 / (static_cast<double>(limit) * 1000.0);
    const auto transfer = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    std::lock_guard lock(m_mutex);
    const auto now = m_clock.now();
    const auto start = (!m_next_free || *m_next_free <= now) ? now : *m_next_free;
    m_next_free = start + transfer;
    const auto wait = *m_next_free - now;
    return wait.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(wait) : std::chrono::nanoseconds{};
}

}  // namespace velorn::core::sync
