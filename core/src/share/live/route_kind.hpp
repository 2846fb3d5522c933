#pragma once
// The route a service-sharing connection took, as both ends report it.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/src/link/rtc/peer_connection.hpp"

namespace velorn::core::share {

// "relay" when either end of the selected pair is a relay candidate, "srflx" when either is
// reflexive (peer-reflexive included), else "host"; none before a pair is selected.
boost::asio::awaitable<std::optional<std::string>> p2p_route_kind(
    std::shared_ptr<link::rtc::PeerConnection> peer);

}  // namespace velorn::core::share
