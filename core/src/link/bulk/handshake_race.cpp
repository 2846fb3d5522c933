#include "core/src/link/bulk/handshake_race.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace velorn::core::link::bulk {

HandshakeRace::~HandshakeRace() {
    for (auto& [id, r] : m_running)
        if (r.shut_fd >= 0) ::close(r.shut_fd);
}

std::optional<std::uint64_t> HandshakeRace::admit(const boost::asio::ip::address& from,
                                                  boost::asio::ip::tcp::socket& socket) {
    if (m_decided) return std::nullopt;
    const auto same = std::count_if(m_running.begin(), m_running.end(), [&](const auto& r) { return r.second.from == from; });
    if (static_cast<std::size_t>(same) >= k_handshakes_per_address) return std::nullopt;
    if (m_running.size() >= k_handshakes) {
        // Ids grow with age: the first silent one is the oldest silent one.
        auto oldest = std::find_if(m_running.begin(), m_running.end(), [](const auto& r) { return !r.second.heard; });
        if (oldest == m_running.end()) oldest = m_running.begin();
        if (oldest->second.shut_fd >= 0) {
            ::shutdown(oldest->second.shut_fd, SHUT_RDWR);
            ::close(oldest->second.shut_fd);
        }
        m_running.erase(oldest);
    }
    // The handshake owns the socket; shutting the duplicate ends it from here without racing its close.
    const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    const auto id = m_next++;
    m_running.emplace(id, Running{from, fd});
    return id;
}

void HandshakeRace::heard(std::uint64_t id) {
    if (auto it = m_running.find(id); it != m_running.end()) it->second.heard = true;
}

bool HandshakeRace::finish(std::uint64_t id) {
    auto it = m_running.find(id);
    if (it == m_running.end()) return false;
    if (it->second.shut_fd >= 0) ::close(it->second.shut_fd);
    m_running.erase(it);
    return true;
}

void HandshakeRace::decide() {
    m_decided = true;
    for (const auto& [id, r] : m_running)
        if (r.shut_fd >= 0) ::shutdown(r.shut_fd, SHUT_RDWR);
}

}  // namespace velorn::core::link::bulk
