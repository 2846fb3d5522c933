#pragma once
// The relay task of one control session: it owns the session's input channel, carries it over the
// link's input channel (plain mode) or the service's WebSocket relay (Noise mode), runs the session
// loop, reconnects to the relay at most three times in its life (each time with a fresh ticket), and
// posts exactly one `Ended` as its last event. Nobody waits for it or cancels it from outside: the
// controller ends it with a `Close` command or by dropping every command sender.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/relay/channel.hpp"
#include "core/src/link/signal/ws_relay.hpp"

namespace velorn::core::kvm::relay {

// The link's input channel, shared with the link.
struct LinkRoad {
    std::shared_ptr<RelayTransport> transport;
    // Closes the input channel with code 0.
    std::function<void()> close;
    // After the loop failed: the end reason the channel's close state gives ("link_closed",
    // "user_stopped", "busy", "peer_stopped") and that state as text for the log.
    std::function<std::pair<std::string, std::string>()> close_state;
};

struct RelayRoad {
    std::string relay_url;
    std::string ticket;
    kvm::session::KvmApiClient client;
    link::signal::RelayOptions options;
};

using Wait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
using TicketSource = std::function<boost::asio::awaitable<Result<std::string>>(const kvm::session::KvmApiClient&, std::string)>;

struct RelayStart {
    RelayConfig config;
    std::variant<LinkRoad, RelayRoad> target;
    ControllerSink controller;  // the controlled side's injection thread
    RelayEventSink events;
    std::shared_ptr<RelayCmdQueue> commands;
    const Clock* clock = &SystemClock::instance();
    Wait wait;                  // the runtime's timer when empty
    TicketSource next_ticket;   // kvm_relay_ticket when empty
    std::chrono::milliseconds connect_deadline{15'000};
};

inline constexpr int k_relay_reconnects = 3;

boost::asio::awaitable<void> kvm_relay_task(RelayStart start);

// The reason an error of a relay session is reported under.
std::string kvm_relay_error_reason(const std::string& error);

}  // namespace velorn::core::kvm::relay
