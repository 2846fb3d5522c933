#pragma once
// A TCP stream read in exact pieces, each read also taking what follows the piece (up to a small
// buffer's room) in the same call: a small frame's length and body, and the frames queued behind it,
// cost one read. After a read that took all the socket held, the next one waits at once instead of
// asking the socket first.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>

namespace velorn::core::link::noise_tcp {

// One reader at a time; bound to a socket in non-blocking mode that outlives it.
class SocketReadAhead {
  public:
    static constexpr std::size_t k_room = 4096;

    explicit SocketReadAhead(boost::asio::ip::tcp::socket& socket) : m_socket(socket) {}
    SocketReadAhead(const SocketReadAhead&) = delete;
    SocketReadAhead& operator=(const SocketReadAhead&) = delete;

    // Fills `buffer` whole; an error when the stream ends or fails first.
    boost::asio::awaitable<boost::system::error_code> read_exactly(boost::asio::mutable_buffer buffer);
    // Bytes read from the socket and not yet taken.
    std::size_t buffered() const { return m_end - m_at; }
    // Reads that waited for the socket so far.
    std::uint64_t waits() const { return m_waits; }

  private:
    boost::asio::ip::tcp::socket& m_socket;
    std::array<std::uint8_t, k_room> m_buffer{};
    std::size_t m_at = 0;
    std::size_t m_end = 0;
    bool m_drained = false;  // the last read took less than it had room for
    std::uint64_t m_waits = 0;
};

}  // namespace velorn::core::link::noise_tcp
