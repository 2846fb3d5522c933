#pragma once
// A message pipe (the relay WebSocket, a Noise TCP link) as the transport of a frame line.

#include <functional>
#include <memory>

#include "core/src/link/noise_tcp/frame_pipe.hpp"
#include "core/src/link/session/session_peer.hpp"

namespace velorn::core::link::session {

// `on_close` (optional) ends the pipe when the line is shut.
std::shared_ptr<LineTransport> pipe_line_transport(std::shared_ptr<noise_tcp::FramePipe> pipe,
                                                   std::function<void()> on_close = nullptr);

}  // namespace velorn::core::link::session
