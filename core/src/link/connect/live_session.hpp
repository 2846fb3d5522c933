#pragma once
// What connecting needs of a running link session: who it is with, how far it got, feeding it a
// received signal and closing it. The session module's sessions implement it; tests give their own.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/link_handle.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/signal/sig.hpp"

namespace velorn::core::link::connect {

using session::CloseCause;
using session::SessionState;

class LiveSession {
  public:
    virtual ~LiveSession() = default;
    virtual const std::string& session_id() const = 0;
    virtual std::int64_t peer_device_id() const = 0;
    virtual SessionState state() const = 0;
    // Set once the session began to close; a session is live while it is clear.
    virtual bool closing() const = 0;
    // Feeds one received offer, answer or candidate to the peer connection.
    virtual boost::asio::awaitable<chan::ChanResult<void>> apply_signal(signal::Sig sig) = 0;
    // Whether this session stays the device's one when `newer`, another session of the device under
    // another id, is inserted (the newer one then ends instead). By default the newer replaces it.
    virtual bool stays_before(const LiveSession& newer) const {
        (void)newer;
        return false;
    }
    // Closes the session once with the cause; later calls wait for nothing.
    virtual boost::asio::awaitable<void> close(CloseCause cause) = 0;
    // Ends the session without waiting (exit): closed, its stop signal raised, its lines and peer
    // connection closed and its live-table entry gone.
    virtual void stop_now() = 0;
    // The handle other modules reach the link through; none before the session has one.
    virtual std::shared_ptr<session::LinkHandle> link_handle() = 0;
    // What the session announces of itself: state, path, round-trip time and open channel kinds.
    // Sessions that measure nothing answer their id, peer, state and their handle's path.
    virtual session::SessionStatus status() {
        session::SessionStatus s;
        s.session_id = session_id();
        s.device_id = peer_device_id();
        s.state = static_cast<std::uint8_t>(state());
        if (auto handle = link_handle()) s.path = static_cast<std::uint8_t>(handle->path());
        return s;
    }
};

}  // namespace velorn::core::link::connect
