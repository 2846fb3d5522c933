// A browser WebSocket of an http view, carried over the view's "http" channel: the browser's
// messages go out as frames of the open request's id, the sharer's come back through the socket's
// feed (bounded: the channel reader waits while the browser is slow). Either side's end ends both.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/view/http.hpp"

namespace velorn::core::share {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

constexpr std::size_t k_ws_message_max = 64ull * 1024 * 1024;

// The sharer's messages to the browser until a close, a failed send or the feed's end.
asio::awaitable<void> ws_writer(std::shared_ptr<Ws> ws, std::shared_ptr<WsFeed> out) {
    for (;;) {
        auto item = co_await out->take();
        if (!item) break;
        boost::system::error_code ec;
        if (item->kind == WsFeedMessage::Kind::Close) {
            const std::uint16_t code = item->data.size() == 2
                                           ? static_cast<std::uint16_t>((item->data[0] << 8) | item->data[1])
                                           : 1000;
            const websocket::close_reason reason(code);
            co_await ws->async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        ws->binary(item->kind == WsFeedMessage::Kind::Binary);
        co_await ws->async_write(asio::buffer(item->data), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
}

asio::awaitable<void> ws_bridge(std::shared_ptr<Ws> ws, http::request<http::empty_body> request,
                                std::shared_ptr<WsFeed> out, std::shared_ptr<link::rtc::DataChannel> channel,
                                std::shared_ptr<P2pView> view, std::uint32_t id) {
    ws->read_message_max(k_ws_message_max);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    boost::system::error_code ec;
    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        out->end();  // later messages for it are dropped; the entry goes with "ws-close" or the view
        co_return;
    }
    auto executor = ws->get_executor();
    asio::co_spawn(executor, ws_writer(ws, out), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;  // the browser's close, a broken connection or a message over the limit
        const auto data = buffer.cdata();
        std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
        auto sent = co_await p2p_channel_send(
            *channel, ws->got_text() ? FrameKind::WsText : FrameKind::WsBinary, id, bytes);
        if (!sent) break;
    }
    (void)p2p_channel_send_json(*channel, control_ws_close(id, 1000));
    {
        std::lock_guard lock(view->sockets_mutex);
        view->sockets.erase(id);
    }
    view->drop_pending(id);
    out->end();
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws).close(ignored);
}

}  // namespace

void p2p_view_ws_bridge_start(tcp::socket socket, http::request<http::empty_body> request,
                              std::shared_ptr<WsFeed> out, std::shared_ptr<link::rtc::DataChannel> channel,
                              std::shared_ptr<P2pView> view, std::uint32_t id) {
    auto executor = socket.get_executor();
    auto ws = std::make_shared<Ws>(std::move(socket));
    asio::co_spawn(
        executor,
        ws_bridge(std::move(ws), std::move(request), std::move(out), std::move(channel), std::move(view), id),
        asio::detached);
}

}  // namespace velorn::core::share
