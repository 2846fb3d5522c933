#include "core/src/link/rtc/receive_stall.hpp"

namespace velorn::core::link::rtc {

void ReceiveStall::delivered(Clock::time_point now) {
    m_delivered = now;
    m_waiting = 0;
    m_asked.reset();
}

bool ReceiveStall::line_picture(Clock::time_point now) {
    // Before the first picture the stack's own first key frame request is under way.
    if (!m_delivered || now - *m_delivered <= k_stall) return false;
    if (++m_waiting < 2) return false;
    if (m_asked && now - *m_asked < k_again) return false;
    m_asked = now;
    return true;
}

}  // namespace velorn::core::link::rtc
