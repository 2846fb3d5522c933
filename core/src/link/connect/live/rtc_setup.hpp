#pragma once
// Bringing a session up: the peer connection from the session's ICE servers, its handlers, the three
// pre-negotiated channels, the first offer and answer through signalling, the Noise stage within its
// limit, and else the relay fall-back. Run once per session by its driver.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "core/src/link/connect/live/rtc_session.hpp"

namespace velorn::core::link::connect {

// None when the session is up; else the cause to close it with.
using SetupOutcome = std::optional<CloseCause>;

boost::asio::awaitable<SetupOutcome> link_rtc_setup(std::shared_ptr<RtcSession> s);

// The relay fall-back: drops WebRTC, connects the service's relay with a fresh ticket (the address
// checked), runs Noise KK over it and installs the sealed relay line (state ws_fallback, path ws).
boost::asio::awaitable<SetupOutcome> link_relay_fallback(std::shared_ptr<RtcSession> s);

// The session's driver: set-up, then every tick keep-alive, liveness, path, status, usage and
// renewal, until the session closes.
boost::asio::awaitable<void> link_session_drive(std::shared_ptr<RtcSession> s);

}  // namespace velorn::core::link::connect
