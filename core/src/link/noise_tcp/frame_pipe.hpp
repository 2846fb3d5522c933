#pragma once
// The byte-message transport a Noise-encrypted link session runs over (the relay WebSocket, Noise
// TCP, the wire session). Held as a shared object by the session.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <vector>

#include "core/src/link/chan/chan_error.hpp"

namespace velorn::core::link::noise_tcp {

using Bytes = std::vector<std::uint8_t>;

// The path a link runs over, as its code.
enum class PathCode : std::uint8_t { Host = 0, Srflx = 1, Relay = 2, Ws = 3, Bulk = 4, LanDirect = 5, Unknown = 255 };

class FramePipe {
public:
    virtual ~FramePipe() = default;
    // Queues one message for the peer; "closed" once the transport has ended. May wait while the
    // transport's queue is full (back-pressure), never for the peer to read.
    virtual boost::asio::awaitable<chan::ChanResult<void>> send(Bytes message) = 0;
    // The next message from the peer; "closed" once the transport has ended and nothing is left.
    virtual boost::asio::awaitable<chan::ChanResult<Bytes>> recv() = 0;
    virtual PathCode path() const = 0;
    // Ends the transport both ways so a waiting recv returns "closed"; transports without one do
    // nothing (their owners drop them instead).
    virtual void shutdown() {}
};

}  // namespace velorn::core::link::noise_tcp
