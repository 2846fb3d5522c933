#pragma once
// The relay WebSocket of a link session: when WebRTC does not come up, the session falls back to the
// service's relay. signal_ws_connect opens the WebSocket with the session's ticket, starts the loop
// that owns the socket, waits until the relay reports the peer, and returns the pipe of byte
// messages to and from the peer.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/link/noise_tcp/frame_pipe.hpp"
#include "core/src/net/trust.hpp"

namespace velorn::core::link::signal {

struct RelayOptions {
    std::shared_ptr<const net::ExtraCa> extra_ca;  // trusted besides the system roots
    std::vector<std::string> resolve;              // "host:port:address" entries tried before DNS
    std::chrono::milliseconds connect_deadline{15'000};  // resolve, TCP, TLS and the handshake
    std::chrono::milliseconds ping_interval{20'000};
    // A write (message, ping or close) the relay has not taken within this ends the connection.
    std::chrono::milliseconds write_stall{20'000};
    // Each direction queues at most this much; beyond it a sender waits and the socket is not read.
    std::size_t queue_messages = 256;
    std::size_t queue_bytes = 4 * 1024 * 1024;
    std::size_t max_message_bytes = 16 * 1024 * 1024;
    // The keyboard-and-mouse relay: the connection is returned as soon as it is open (no wait for the
    // peer), the relay's texts are not acted on, and recv() hands out every message as an input-channel
    // link frame: a binary message D as [1][2]D, a text T as [0][2]T, and the end as the reader's own
    // note [0][k_kvm_note_codec]{"t":"__close","reason":...} or {"t":"__error","msg":...}, which no
    // message of the relay can produce. A 404 at the upgrade is "server_unavailable". A message over
    // max_message_bytes ends it with {"t":"__error","msg":"bad_frame"}.
    bool kvm_frames = false;
};

inline constexpr std::uint8_t k_kvm_note_codec = 0xFF;
inline constexpr std::string_view k_kvm_oversized_note = "bad_frame";

// The options of the service's own connections: the extra CA and resolve entries of the service HTTP
// client (net::service_http_options). Fails with "tls_ca" when the CA file cannot be read.
Result<RelayOptions> service_relay_options();

class RelayCore;

// The open relay connection, shared by the session that runs over it. Dropping the last reference
// stops the loop and closes the socket without a close message.
class WsRelay final : public noise_tcp::FramePipe {
public:
    explicit WsRelay(std::shared_ptr<RelayCore> core);
    ~WsRelay() override;
    WsRelay(const WsRelay&) = delete;
    WsRelay& operator=(const WsRelay&) = delete;

    // Queues the message (completes at once unless the outgoing queue is full); "closed" after the end.
    boost::asio::awaitable<chan::ChanResult<void>> send(noise_tcp::Bytes message) override;
    // The peer's next binary message, in order; after the end, what is still queued, then "closed".
    boost::asio::awaitable<chan::ChanResult<noise_tcp::Bytes>> recv() override;
    noise_tcp::PathCode path() const override { return noise_tcp::PathCode::Ws; }

    // Once the loop has ended: the relay's close reason, or "closed" when it ended without one.
    std::optional<std::string> end_reason() const;

    // Sends a close message without a code, waits until it is written (behind what is queued), then
    // ends the connection. Idempotent; at once when it has ended.
    boost::asio::awaitable<void> close_politely();

    // Ends the connection now, as dropping the last reference would (a receive that waits, or one
    // made later, ends "closed"), while others still hold it. Idempotent.
    void close();

private:
    std::shared_ptr<RelayCore> m_core;
};

// Opens the relay WebSocket at `relay_url` ("wss://", or "ws://" to a loopback host only, so the
// ticket never travels in clear) with "Authorization: Kvm <ticket>" and no Origin, then waits up to
// `ready_timeout` for the relay's "peer". Failures (chan::ChanError):
//   text "ticket"               the ticket holds a control byte (nothing is opened)
//   text "invalid_url: ..."     the URL does not parse
//   text "relay_unauthorized"   the handshake was answered 401
//   text "relay_rate_limited"   the handshake was answered 429
//   text "relay: ..."           another scheme or status, resolving, TCP or TLS failed
//   timeout                     the connect deadline or ready_timeout passed
//   closed                      the relay ended the connection before reporting the peer
boost::asio::awaitable<chan::ChanResult<std::shared_ptr<WsRelay>>> signal_ws_connect(std::chrono::milliseconds ready_timeout,
                                                                                   std::string relay_url,
                                                                                   std::string ticket,
                                                                                   RelayOptions options);

}  // namespace velorn::core::link::signal
