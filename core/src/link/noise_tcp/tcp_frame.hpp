#pragma once
// Length-prefixed frames on a TCP stream: [u32 big-endian length 1..65,535][body].

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/noise_tcp/read_ahead.hpp"

namespace velorn::core::link::noise_tcp {

inline constexpr std::size_t k_tcp_frame_max = 65'535;

// Writes the length and the body in one gathered write; "closed" when the write fails.
boost::asio::awaitable<chan::ChanResult<void>> tcp_frame_write(boost::asio::ip::tcp::socket& socket,
                                                               std::span<const std::uint8_t> body);
// "proto:tcp_rec_len" for a length of 0 or above 65,535 (before any body byte is read); "closed"
// when the stream ends or fails inside a frame.
boost::asio::awaitable<chan::ChanResult<std::vector<std::uint8_t>>> tcp_frame_read(
    boost::asio::ip::tcp::socket& socket);
// A frame read in two steps through the stream's read-ahead, the body into the caller's buffer: the
// length (errors as tcp_frame_read), then exactly that many bytes ("closed" when the stream ends first).
boost::asio::awaitable<chan::ChanResult<std::size_t>> tcp_frame_read_length(SocketReadAhead& in);
boost::asio::awaitable<chan::ChanResult<void>> tcp_frame_read_body(SocketReadAhead& in, std::span<std::uint8_t> body);

}  // namespace velorn::core::link::noise_tcp
