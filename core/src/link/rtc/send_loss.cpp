#include "core/src/link/rtc/send_loss.hpp"

#include <algorithm>

namespace velorn::core::link::rtc {

std::optional<std::uint16_t> SendLoss::update(std::uint64_t sent, std::uint64_t retransmitted,
                                              std::chrono::steady_clock::time_point now) {
    if (!m_started || sent < m_sent || retransmitted < m_retransmitted) {
        m_started = true;
        m_sent = sent;
        m_retransmitted = retransmitted;
        m_since = now;
        return std::nullopt;
    }
    const std::uint64_t packets = sent - m_sent;
    const std::uint64_t again = std::min(retransmitted - m_retransmitted, packets);
    const bool full = packets >= k_window_packets;
    const bool timed = now - m_since >= k_window_time;
    if (!full && !timed) return std::nullopt;
    m_sent = sent;
    m_retransmitted = retransmitted;
    m_since = now;
    if (packets < k_least_packets) return std::uint16_t{0};
    return static_cast<std::uint16_t>(again * 1000 / packets);
}

}  // namespace velorn::core::link::rtc
