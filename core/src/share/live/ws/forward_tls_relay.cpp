// Relaying on an open wss WebSocket (its own unit: Beast's read, write and close for the TLS stream).

#include "core/src/share/live/ws/forward_tls.hpp"

namespace velorn::core::share::ws_detail {

asio::awaitable<void> ws_relay_tls(std::shared_ptr<HttpChannelContext> context, std::uint32_t id,
                                   std::shared_ptr<TlsWs> ws) {
    co_await ws_relay(std::move(context), id, std::move(ws));
}

}  // namespace velorn::core::share::ws_detail
