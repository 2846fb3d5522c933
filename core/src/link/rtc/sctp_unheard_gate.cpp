#include "core/src/link/rtc/sctp_unheard_gate.hpp"

namespace velorn::core::link::rtc {

bool UnheardPeerGate::may_send(bool dtls_server, Clock::time_point now) {
    if (m_heard) return true;
    if (!m_first_sent) {
        m_first_sent = true;
        m_holds = dtls_server;
        m_first_at = now;
        return true;
    }
    return !m_holds || now - m_first_at >= k_unheard_limit;
}

}  // namespace velorn::core::link::rtc
