#include "core/src/link/session/open_budget.hpp"

#include <algorithm>
#include <utility>

namespace velorn::core::link::session {

bool OpenBudget::enter() {
    auto now = m_in_flight.load();
    do {
        if (now >= k_in_flight_max) return false;
    } while (!m_in_flight.compare_exchange_weak(now, now + 1));
    return true;
}

void OpenBudget::leave() { m_in_flight.fetch_sub(1); }

bool OpenBudget::note_refusal(std::chrono::steady_clock::time_point now) {
    if (m_flooded.load()) return true;
    std::lock_guard lock(m_mutex);
    if (m_refilled == std::chrono::steady_clock::time_point{}) m_refilled = now;
    if (now > m_refilled) {
        const double earned =
            std::chrono::duration<double>(now - m_refilled) / std::chrono::duration<double>(k_refusal_refill);
        m_tokens = std::min<double>(k_refusal_burst, m_tokens + earned);
        m_refilled = now;
    }
    if (m_tokens >= 1.0) {
        m_tokens -= 1.0;
        return true;
    }
    return m_flooded.exchange(true);
}

ReportBudget::Taken ReportBudget::take(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(m_mutex);
    if (m_refilled == std::chrono::steady_clock::time_point{}) m_refilled = now;
    if (now > m_refilled) {
        const double earned = std::chrono::duration<double>(now - m_refilled) / std::chrono::duration<double>(k_refill);
        m_tokens = std::min<double>(k_burst, m_tokens + earned);
        m_refilled = now;
    }
    if (m_tokens >= 1.0) {
        m_tokens -= 1.0;
        m_dropping = false;
        return Taken::Yes;
    }
    return std::exchange(m_dropping, true) ? Taken::Dropped : Taken::FirstDropped;
}

}  // namespace velorn::core::link::session
