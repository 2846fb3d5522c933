#pragma once
// The handshakes of one listening window, run side by side so that a connection that stalls cannot
// hold the real peer off: at most k_handshakes at once and k_handshakes_per_address from one address.
// When every slot is taken a new connection takes the slot of the oldest one that has sent nothing
// yet (else of the oldest), which is shut: a host with several addresses cannot fill them all and
// keep the peer out. The first that passes decides the window; the others are shut. Used on the
// listener's strand only.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <optional>

namespace velorn::core::link::bulk {

inline constexpr std::size_t k_handshakes = 8;
inline constexpr std::size_t k_handshakes_per_address = 2;

class HandshakeRace {
  public:
    HandshakeRace() = default;
    ~HandshakeRace();
    HandshakeRace(const HandshakeRace&) = delete;
    HandshakeRace& operator=(const HandshakeRace&) = delete;

    // A slot for the connection `socket` from `from`; none when `from` has its bound or the race is
    // decided (the caller closes the connection).
    std::optional<std::uint64_t> admit(const boost::asio::ip::address& from, boost::asio::ip::tcp::socket& socket);
    // The connection of `id` has sent its first bytes.
    void heard(std::uint64_t id);
    // The handshake of `id` ended, whatever its outcome; false when its slot was taken from it.
    bool finish(std::uint64_t id);
    // Shuts every running handshake's connection (its read ends at once) and admits no more.
    void decide();
    bool decided() const { return m_decided; }
    std::size_t running() const { return m_running.size(); }

  private:
    struct Running {
        boost::asio::ip::address from;
        int shut_fd = -1;  // a duplicate of the connection's descriptor, to shut it from here
        bool heard = false;
    };
    std::map<std::uint64_t, Running> m_running;
    std::uint64_t m_next = 0;
    bool m_decided = false;
};

}  // namespace velorn::core::link::bulk
