#pragma once
// The listener's handshake places: at most 8 run at once, at most 2 of them for one caller address,
// and callers from addresses no listed device has proved itself from (strangers) hold at most 6 of
// them together, so the last 2 stay for the user's own devices. A stranger's handshake that has run
// past the grace without the peer proving its key is cut when a newcomer finds no place: a real
// device finishes in a round trip, a caller that stalls holds its place only until someone else
// needs it.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace velorn::core::link::lan {

inline constexpr std::size_t k_max_incoming = 8;
inline constexpr std::size_t k_max_incoming_per_host = 2;
inline constexpr std::size_t k_kept_for_known = 2;
inline constexpr std::chrono::milliseconds k_stall_grace{1000};

class HandshakePlaces {
  public:
    using Clock = std::chrono::steady_clock;
    using Ticket = std::uint64_t;

    explicit HandshakePlaces(std::chrono::milliseconds stall_grace = k_stall_grace) : m_grace(stall_grace) {}
    ~HandshakePlaces();
    HandshakePlaces(const HandshakePlaces&) = delete;
    HandshakePlaces& operator=(const HandshakePlaces&) = delete;

    // The listener, as it accepts `socket_fd` from `caller` (`known`: an address a listed device
    // proved itself from): the place's ticket, or none when no place is free for the caller. Making
    // room shuts a stalled stranger's socket; its handshake then ends by itself.
    std::optional<Ticket> take(const boost::asio::ip::address& caller, bool known, int socket_fd,
                               Clock::time_point now = Clock::now());
    // The peer proved its key: the place is no longer cut to make room.
    void settle(Ticket ticket);
    // The handshake's end, whatever its outcome (nothing for a place that was cut).
    void give_back(Ticket ticket);
    // Places held now.
    std::size_t taken() const;

  private:
    struct Place {
        boost::asio::ip::address caller;
        bool known = false;
        Clock::time_point since;
        int fd = -1;  // a duplicate of the caller's socket while the place may be cut
    };
    void release_locked(Place& place);

    const std::chrono::milliseconds m_grace;
    mutable std::mutex m_mutex;
    Ticket m_next = 1;
    std::map<Ticket, Place> m_places;  // by ticket: oldest first
};

}  // namespace velorn::core::link::lan
