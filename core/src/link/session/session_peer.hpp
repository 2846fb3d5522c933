#pragma once
// What a session needs of the transports under it, as plain interfaces: the peer connection it
// negotiates in-band and opens data channels on, and the message transport of each frame line.
// The WebRTC adapter implements both (rtc/session_peer_rtc.hpp); tests may plug in their own.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/link/chan/chan_error.hpp"

namespace velorn::core::link::session {

using Bytes = std::vector<std::uint8_t>;

// The pipe one frame line reads and writes: whole messages, one write and one read at a time.
class LineTransport {
  public:
    virtual ~LineTransport() = default;
    // Completes when the message was handed on; "closed" once the transport has ended.
    virtual boost::asio::awaitable<chan::ChanResult<void>> write(Bytes message) = 0;
    // The next message; "closed" once the transport has ended.
    virtual boost::asio::awaitable<chan::ChanResult<Bytes>> read() = 0;
    // Bytes the transport itself still holds for sending (a data channel's buffered amount).
    virtual std::uint64_t buffered() const { return 0; }
    // Ends the transport: pending and later reads fail. Never waits; idempotent.
    virtual void close() {}
    // Whether this is a WebRTC data channel (closed one by one when the session ends).
    virtual bool is_data_channel() const { return false; }
};

enum class SdpKind : std::uint8_t { Offer, Answer };

enum class SignalingState : std::uint8_t {
    Stable, HaveLocalOffer, HaveRemoteOffer, HaveLocalPranswer, HaveRemotePranswer, Closed,
};

// The session's WebRTC peer connection. Errors carry the stack's text as detail.
class SessionPeer {
  public:
    virtual ~SessionPeer() = default;
    virtual boost::asio::awaitable<Result<std::string>> create_offer() = 0;
    virtual boost::asio::awaitable<Result<std::string>> create_answer() = 0;
    virtual boost::asio::awaitable<Result<void>> set_local(SdpKind kind, std::string sdp) = 0;
    virtual boost::asio::awaitable<Result<void>> set_remote(SdpKind kind, std::string sdp) = 0;
    // Drops a pending local offer: back to stable.
    virtual boost::asio::awaitable<Result<void>> rollback() = 0;
    virtual boost::asio::awaitable<SignalingState> signaling_state() = 0;
    // Creates the pre-negotiated data channel "vq<id>" on stream `id` (ordered and reliable, or
    // unordered without retransmission) and waits until it is open.
    virtual boost::asio::awaitable<chan::ChanResult<std::shared_ptr<LineTransport>>> open_line(
        std::uint8_t id, bool unordered) = 0;
    // Closes the connection and its channels.
    virtual void close(std::string reason) = 0;
};

}  // namespace velorn::core::link::session
