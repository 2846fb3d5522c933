#pragma once
// The listener's handshake places: at most 8 run at once, and at most 2 of them for one caller
// address, so one host that keeps reconnecting cannot keep the others out.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <mutex>

namespace velorn::core::link::lan {

inline constexpr std::size_t k_max_incoming = 8;
inline constexpr std::size_t k_max_incoming_per_host = 2;

class HandshakePlaces {
  public:
    // The listener, as it accepts: false when no place is free for the caller.
    bool take(const boost::asio::ip::address& caller);
    // The handshake's end, whatever its outcome: the place `take` gave.
    void give_back(const boost::asio::ip::address& caller);
    std::size_t taken() const;

  private:
    mutable std::mutex m_mutex;
    std::size_t m_taken = 0;
    std::map<boost::asio::ip::address, std::size_t> m_by_host;
};

}  // namespace velorn::core::link::lan
