#pragma once
// The input channel over the service's WebSocket relay: each input frame travels as one binary
// message holding only the frame's body (rebuilt as channel 1, codec 2 on the other side); the relay's
// texts arrive as control frames of channel 0, and the reader's own notes of the end are marked so
// that no text of the relay can pass for them. Control text is never sent to the relay.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/src/kvm/relay/types.hpp"
#include "core/src/link/signal/ws_relay.hpp"

namespace velorn::core::kvm::relay {

inline constexpr std::uint8_t k_path_ws = 3;
inline constexpr std::chrono::milliseconds k_close_wait{2'000};
// The largest message read from the relay. A valid one is at most a Noise message (65,535 bytes) or
// a short control text; a larger one ends the session with "bad_frame" before it is read whole.
inline constexpr std::size_t k_relay_max_message_bytes = 128 * 1024;

class WsRelayTransport final : public RelayTransport {
public:
    explicit WsRelayTransport(std::shared_ptr<link::signal::WsRelay> relay) : m_relay(std::move(relay)) {}
    // proto "short_frame", "codec" or "ws_text_not_allowed" before anything is sent.
    boost::asio::awaitable<ChanResult<void>> send(Bytes frame) override;
    boost::asio::awaitable<ChanResult<Inbound>> recv() override;
    std::uint8_t path() const override { return k_path_ws; }
    void abort() override { m_relay->close(); }
    // A close message without a code, written behind what is queued; the reader then stops. A relay
    // that has not taken it within k_close_wait is cut off instead.
    boost::asio::awaitable<void> close();

private:
    std::shared_ptr<link::signal::WsRelay> m_relay;
};

// Opens the relay within `deadline` (TCP no-delay, TLS). Errors: "ticket", the URL's error text,
// "relay_timeout", "relay_unauthorized" (401), "server_unavailable" (404), "relay_rate_limited" (429),
// "relay: " and the connection's error. Messages are bounded by k_relay_max_message_bytes.
boost::asio::awaitable<Result<std::shared_ptr<WsRelayTransport>>> kvm_relay_ws_connect(
    std::string relay_url, std::string ticket, link::signal::RelayOptions options,
    std::chrono::milliseconds deadline = std::chrono::milliseconds(15'000));

}  // namespace velorn::core::kvm::relay
