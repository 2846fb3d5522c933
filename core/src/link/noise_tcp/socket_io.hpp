#pragma once
// Reads and writes on a TCP socket that first take what the socket can do at once, without a wait:
// an asynchronous operation that completes at once is handed to another runtime thread, which costs a
// wake-up per call; only what would block waits. The socket is put in non-blocking mode (set it up
// front where a reader and a writer share the socket). A caller that loops on these yields now and
// then: work it handed on waits on this thread until it does.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

namespace velorn::core::link::noise_tcp {

inline constexpr std::size_t k_socket_io_buffers = 16;  // the most buffers one call takes

// Fills `buffer` whole; an error when the stream ends or fails first.
boost::asio::awaitable<boost::system::error_code> socket_read_exactly(boost::asio::ip::tcp::socket& socket,
                                                                      boost::asio::mutable_buffer buffer);
// Some bytes into `buffers`, waiting only when none are there (`waited` says whether it did); 0
// with an error at the stream's end or a failure. With `drained` (the last read took all the socket
// held) it waits at once, without asking the socket first.
boost::asio::awaitable<std::size_t> socket_read_some(boost::asio::ip::tcp::socket& socket,
                                                     std::span<const boost::asio::mutable_buffer> buffers,
                                                     boost::system::error_code& ec, bool& waited,
                                                     bool drained = false);
// Writes all of `buffers` in order.
boost::asio::awaitable<boost::system::error_code> socket_write_all(boost::asio::ip::tcp::socket& socket,
                                                                   std::span<const boost::asio::const_buffer> buffers);

}  // namespace velorn::core::link::noise_tcp
