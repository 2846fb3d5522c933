#pragma once
// Opening a relay WebSocket, internal to the signalling module: the connect steps (relay_connect.cpp)
// hand the open TLS stream to the WebSocket upgrade (relay_start.cpp).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/src/link/signal/relay_loop.hpp"
#include "core/src/net/url.hpp"

namespace velorn::core::link::signal::detail {

using CoreResult = chan::ChanResult<std::shared_ptr<RelayCore>>;

// Connection state shared with the deadline's handler (which may run after the connect returned).
struct Attempt {
    explicit Attempt(Strand strand) : resolver(strand), deadline(strand) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer deadline;
    bool timed_out = false;
    bool done = false;
    std::function<void()> close_socket;  // closes whatever socket the attempt holds now
};

chan::ChanError relay_failure(const std::string& what);

// The WebSocket upgrade on an open TLS stream, then the relay loop over it; `keep` holds what the stream
// refers to (the TLS context).
asio::awaitable<CoreResult> start_relay(Strand strand, std::shared_ptr<Attempt> attempt,
                                        RelayTls lower, const net::UrlParts& url,
                                        const std::string& authorization, const RelayOptions& options,
                                        std::shared_ptr<void> keep);

}  // namespace velorn::core::link::signal::detail
