#pragma once
// The Noise KK stages that authenticate a link session: over the WebRTC control channel (bound to
// both DTLS fingerprints) and over the service's relay (bound to "ws|ws"). Both carry the hello
// record in their handshake messages and end with the session's FrameSealer installed.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/connect/live/rtc_session.hpp"
#include "core/src/link/rtc/dc_transport.hpp"

namespace velorn::core::link::connect {

using Bytes = std::vector<std::uint8_t>;

// A message pipe for the handshake: send one message, receive one (the wait bounded by the caller).
struct HandshakePipe {
    std::function<boost::asio::awaitable<chan::ChanResult<void>>(Bytes)> send;
    std::function<boost::asio::awaitable<chan::ChanResult<Bytes>>()> recv;
};

// What a finished handshake gives: the sealer of its transport keys and the peer's hello flags.
struct Shaken {
    std::shared_ptr<frame::FrameSealer> sealer;
    std::optional<std::uint32_t> peer_flags;
};
// Installs both in the session.
void install_shaken(session::LinkSession& link, Shaken shaken);

// Runs KK over the pipe, each message from the peer awaited at most `wait`. Errors: timeout, the
// pipe's own, text "noise: ...", "proto:handshake_failed" (wrong key or binding, damaged message).
boost::asio::awaitable<chan::ChanResult<Shaken>> link_noise_exchange(std::shared_ptr<RtcSession> s, HandshakePipe pipe,
                                                                   std::vector<std::uint8_t> prologue,
                                                                   std::chrono::milliseconds wait);

// The stage over channels 0, 1 and 2 of the peer connection: detached, path from the selected pair,
// dtls, noise_ctl, the handshake on channel 0, the three sealed lines, the first control frame, ready.
// "no_local_fp" / "no_remote_fp" without fingerprints; a proto error means the peer did not prove
// its key.
boost::asio::awaitable<chan::ChanResult<void>> link_noise_ctl(std::shared_ptr<RtcSession> s,
                                                              std::shared_ptr<rtc::PeerConnection> pc,
                                                              std::vector<rtc::PendingChannel> channels);

}  // namespace velorn::core::link::connect
