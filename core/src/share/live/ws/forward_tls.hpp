#pragma once
// The wss stream of a WebSocket forward (Beast-heavy; for forward_tls*.cpp only): opening it and
// relaying on it are compiled in two units.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/src/share/live/ws/forward.hpp"

namespace velorn::core::share::ws_detail {

using TlsWs = websocket::stream<asio::ssl::stream<tcp::socket>>;

// The stream with the TLS context it uses, freed together.
struct TlsWsHolder {
    asio::ssl::context tls{asio::ssl::context::tls_client};
    TlsWs ws;
    explicit TlsWsHolder(const asio::any_io_executor& executor) : ws(executor, tls) {}
};

asio::awaitable<void> ws_relay_tls(std::shared_ptr<HttpChannelContext> context, std::uint32_t id,
                                   std::shared_ptr<TlsWs> ws);

}  // namespace velorn::core::share::ws_detail
