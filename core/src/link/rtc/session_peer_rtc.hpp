#pragma once
// The link session's view of a WebRTC peer connection (session/session_peer.hpp) and of its data
// channels as frame-line transports. Part of link_rtc; includes no header of the stack.

#include <memory>

#include "core/src/link/rtc/dc_transport.hpp"
#include "core/src/link/rtc/peer_connection.hpp"
#include "core/src/link/session/session_peer.hpp"

namespace velorn::core::link::rtc {

// `path` is the session's path holder, read by the channels it makes.
std::shared_ptr<session::SessionPeer> session_peer_over(std::shared_ptr<PeerConnection> pc, PathHolder path);

// An open data channel as the transport of a frame line.
std::shared_ptr<session::LineTransport> dc_line_transport(std::shared_ptr<DetachedChannel> channel);

}  // namespace velorn::core::link::rtc
