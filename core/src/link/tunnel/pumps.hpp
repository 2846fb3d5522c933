#pragma once
// The two pumps of one tunnelled TCP connection: socket to stream (DATA frames under the stream's
// send window, the channel's back-pressure and an optional rate limit) and stream to socket (credit
// handed back as data leaves the queue). Both run on one strand, the connection's, which is the only
// place its socket object is touched; while the second pump runs, received data that nothing waits
// before is sent on the socket's descriptor by the thread that delivers it (StreamOutlet).

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "core/src/link/tunnel/stream_mux.hpp"
#include "core/src/link/tunnel/counters.hpp"

namespace velorn::core::link::tunnel {

inline constexpr std::size_t k_pump_frames = 2;  // one socket read fills up to this many whole DATA frames
inline constexpr std::size_t k_channel_queue_limit = 1'048'576;
inline constexpr std::size_t k_write_batch = 262'144;  // queued DATA written to the socket at once

// The connection's socket, shared by its two pumps; its executor must be a strand that the pumps and
// the connection task run on.
struct PumpSocket {
    explicit PumpSocket(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
    boost::asio::ip::tcp::socket socket;
    std::atomic<bool> aborted{false};
};

enum class DownEnd : std::uint8_t { Fin, Reset, Dropped, WriteFailed };

// Socket to stream until the local side's end of data, a read error, the stream's or mux's end, a
// failed send or 60 s of channel back-pressure; then FIN (not when aborted). `limit_kbps` 0: none.
boost::asio::awaitable<void> tunnel_pump_up(std::shared_ptr<PumpSocket> socket, std::shared_ptr<MuxStream> stream,
                                            std::shared_ptr<TunnelCounters> counters, std::uint32_t limit_kbps);
// Stream to socket until the peer's FIN or RESET, the stream dropped, or a failed write; then the
// socket's sending direction is shut down.
boost::asio::awaitable<DownEnd> tunnel_pump_down(std::shared_ptr<PumpSocket> socket, std::shared_ptr<MuxStream> stream,
                                                 std::shared_ptr<TunnelCounters> counters);

// Runs both pumps on the calling coroutine's strand and returns once the connection is over: after
// the peer's FIN the local side may still send until its own end (a half-closed connection keeps its
// other direction); any other end of the inbound direction stops the outbound one at once. The
// stream is then reset with code 0 (nothing is sent when it already ended).
boost::asio::awaitable<void> tunnel_pump_connection(std::shared_ptr<PumpSocket> socket,
                                                    std::shared_ptr<MuxStream> stream,
                                                    std::shared_ptr<TunnelCounters> counters, std::uint32_t limit_kbps);

}  // namespace velorn::core::link::tunnel
