#include "core/src/link/lan/handshake_places.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace velorn::core::link::lan {

HandshakePlaces::~HandshakePlaces() {
    for (auto& [ticket, place] : m_places) release_locked(place);
}

void HandshakePlaces::release_locked(Place& place) {
    if (place.fd >= 0) ::close(place.fd);
    place.fd = -1;
}

std::optional<HandshakePlaces::Ticket> HandshakePlaces::take(const boost::asio::ip::address& caller, bool known,
                                                             int socket_fd, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    std::size_t mine = 0;
    std::size_t strangers = 0;
    for (const auto& [ticket, place] : m_places) {
        if (place.caller == caller) ++mine;
        if (!place.known) ++strangers;
    }
    if (mine >= k_max_incoming_per_host) return std::nullopt;
    const bool room = m_places.size() < k_max_incoming && (known || strangers < k_max_incoming - k_kept_for_known);
    if (!room) {
        // The oldest stranger still waiting for its peer's proof past the grace makes room; the
        // duplicate keeps the socket's number ours, so the shutdown reaches no other socket.
        auto stalled = std::find_if(m_places.begin(), m_places.end(), [&](const auto& entry) {
            const auto& place = entry.second;
            return !place.known && place.fd >= 0 && now - place.since >= m_grace;
        });
        if (stalled == m_places.end()) return std::nullopt;
        ::shutdown(stalled->second.fd, SHUT_RDWR);
        release_locked(stalled->second);
        m_places.erase(stalled);
    }
    // Without a duplicate (out of descriptors) the place is simply not cut.
    const int fd = socket_fd >= 0 ? ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0) : -1;
    const Ticket ticket = m_next++;
    m_places.emplace(ticket, Place{caller, known, now, fd});
    return ticket;
}

void HandshakePlaces::settle(Ticket ticket) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_places.find(ticket); it != m_places.end()) release_locked(it->second);
}

void HandshakePlaces::give_back(Ticket ticket) {
    std::lock_guard lock(m_mutex);
    auto it = m_places.find(ticket);
    if (it == m_places.end()) return;
    release_locked(it->second);
    m_places.erase(it);
}

std::size_t HandshakePlaces::taken() const {
    std::lock_guard lock(m_mutex);
    return m_places.size();
}

}  // namespace velorn::core::link::lan
