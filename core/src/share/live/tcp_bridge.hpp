#pragma once
// One TCP connection carried by one "tcp" data channel, run the same way at both ends: the viewing
// side with its local client's connection, the sharing side with its connection to the target.
//
// Bytes travel as binary messages of at most 16 KiB; an empty binary message is its sender's end of
// stream. A channel opened with {"t":"open","v":2} and answered with the same message keeps both
// directions to a window: each side sends at most k_tcp_window bytes more than the other has written
// to its socket and granted back with {"t":"window","n":N}, so a slow reader holds its sender back
// instead of filling memory or the channel. Peers of the first form (a bare {"t":"open"}, no answer,
// no grants and no end of their own from the sharing side) are served as before, with no window.
//
// How a connection ends tells whether its stream arrived whole: the sharing side ends with the
// target's end of stream (its end message, then the channel's close), and its socket closes cleanly;
// anything else that ends the stream (the viewer's stop signal, the channel closing before the
// peer's end, a failed write, a peer past k_tcp_unwritten_max) resets the socket, so the program at
// that end sees a reset, never a clean end of a stream that was cut.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/src/link/rtc/data_channel.hpp"
#include "core/src/share/live/channel/pump.hpp"
#include "core/src/share/live/registry.hpp"

namespace velorn::core::share {

// The form of the channel that keeps to windows.
inline constexpr int k_tcp_windowed_wire = 2;
// Bytes one side may send beyond what the other granted back, and how much the receiver writes to
// its socket before it grants that much again.
inline constexpr std::uint64_t k_tcp_window = 2 * 1024 * 1024;
inline constexpr std::uint64_t k_tcp_window_step = k_tcp_window / 8;
// Received bytes a side holds unwritten before the stream is reset: reached only by a peer that keeps
// to no window (the first form, as its channel's own limit did) or breaks its own.
inline constexpr std::uint64_t k_tcp_unwritten_max = 16 * 1024 * 1024;
inline constexpr std::size_t k_tcp_message_bytes = 16'384;

enum class TcpEnd { Viewer, Sharer };

// The opening message this build sends (the viewing side), and the sharing side's answer to it.
std::string_view p2p_tcp_open_message();
// The form an opening message asks for: 1 for {"t":"open"} (other members, an unknown "v"
// included, ignored), k_tcp_windowed_wire when "v" is at least that; nullopt when it is none.
std::optional<int> p2p_tcp_open_wire(const link::rtc::DataChannel::Message& message);

struct TcpBridgeSetup {
    TcpEnd end = TcpEnd::Viewer;
    // The sharing side: the viewer's opening asked for windows (and was answered). The viewing side
    // learns it from the sharer's first message.
    bool windowed = false;
    // Runs once, when the bridge ends, before the channel is asked to close.
    std::function<void()> on_end;
};

// Carries the stream until it ends; then the socket and the channel are closed (see above). The
// socket runs on the calling coroutine's strand. `pump` reads the channel, the opening message
// already taken; `stop` ends everything at once with a reset.
boost::asio::awaitable<void> p2p_tcp_bridge(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                            std::shared_ptr<link::rtc::DataChannel> channel,
                                            std::shared_ptr<ChannelPump> pump, std::shared_ptr<StopSignal> stop,
                                            TcpBridgeSetup setup);

// Closes `socket` with a reset: what its peer has not read yet is dropped.
void p2p_reset_socket(boost::asio::ip::tcp::socket& socket);

}  // namespace velorn::core::share
