#include "core/src/link/lan/handshake_places.hpp"

namespace velorn::core::link::lan {

bool HandshakePlaces::take(const boost::asio::ip::address& caller) {
    std::lock_guard lock(m_mutex);
    if (m_taken >= k_max_incoming) return false;
    auto& mine = m_by_host[caller];
    if (mine >= k_max_incoming_per_host) return false;
    ++mine;
    ++m_taken;
    return true;
}

void HandshakePlaces::give_back(const boost::asio::ip::address& caller) {
    std::lock_guard lock(m_mutex);
    auto it = m_by_host.find(caller);
    if (it == m_by_host.end() || it->second == 0) return;
    if (--it->second == 0) m_by_host.erase(it);
    --m_taken;
}

std::size_t HandshakePlaces::taken() const {
    std::lock_guard lock(m_mutex);
    return m_taken;
}

}  // namespace velorn::core::link::lan
