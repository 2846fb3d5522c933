// The WebSocket forward over TLS ("wss"): the site's certificate is not checked, as for https.

#include <boost/asio/strand.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/ws/forward_tls.hpp"

namespace velorn::core::share::ws_detail {
namespace {

namespace ssl = asio::ssl;

asio::awaitable<void> forward_tls(std::shared_ptr<HttpChannelContext> context, std::uint32_t id, WsOpen open) {
    auto executor = co_await asio::this_coro::executor;
    auto holder = std::make_shared<TlsWsHolder>(executor);
    holder->tls.set_verify_mode(ssl::verify_none);
    std::shared_ptr<TlsWs> ws(holder, &holder->ws);
    const StopWatch opening(context->stop, ws_closer(ws));  // the viewer's stop ends the opening too
    auto timed_out = std::make_shared<bool>(false);
    auto opened = ws_open_timeout(ws, *context, timed_out);
    auto failed = co_await ws_connect(*ws, open.endpoint, timed_out);
    if (!failed) {
        boost::system::error_code ec;
        co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        if (*timed_out) failed = "WS zaman aşımı";
        else if (ec) failed = "WS açılamadı: " + ec.message();
    }
    if (!failed) failed = co_await ws_handshake(*ws, open, timed_out);
    opened.set();
    if (failed) {
        (void)p2p_channel_send_json(*context->channel, control_err(id, *failed));
        co_return;
    }
    co_await ws_relay_tls(std::move(context), id, std::move(ws));
}

}  // namespace

void ws_forward_tls_start(std::shared_ptr<HttpChannelContext> context, std::uint32_t id, WsOpen open) {
    auto task = forward_tls(std::move(context), id, std::move(open));
    asio::co_spawn(asio::make_strand(ctx::spawn_runtime().io()), std::move(task), asio::detached);
}

}  // namespace velorn::core::share::ws_detail
