#pragma once
// The WebSocket forward's parts that are the same for ws and wss (Beast-heavy: included only by
// forward_plain.cpp and forward_tls.cpp, each of which compiles it for its own stream).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/held_bytes.hpp"
#include "core/src/share/live/http_forward.hpp"

namespace velorn::core::share::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

// Connecting, TLS and the handshake together, on the channel's clock.
inline constexpr std::chrono::seconds k_ws_open_timeout{60};

// What the handshake asks for.
struct WsOpen {
    tcp::endpoint endpoint;
    std::string host;  // the Host header: host (an IPv6 one in brackets), ":" and the port
    std::string path;
    HeaderList headers;  // lower-case names, one value per name
    std::shared_ptr<ChannelSlot> slot;  // the viewer's WebSocket place, held while the forward lives
};

WsOpen ws_open_of(const HttpChannelContext& context, std::string path, const HeaderList& headers);

// The forward over TLS ("wss"), the site's certificate not checked; on a strand of its own.
void ws_forward_tls_start(std::shared_ptr<HttpChannelContext> context, std::uint32_t id, WsOpen open);

// Closes the forward's connection to the site on its own executor, when it is still there.
template <class Ws>
std::function<void()> ws_closer(const std::shared_ptr<Ws>& ws) {
    return [weak = std::weak_ptr<Ws>(ws)] {
        if (auto w = weak.lock()) {
            asio::post(w->get_executor(), [w] {
                boost::system::error_code ignored;
                beast::get_lowest_layer(*w).close(ignored);
            });
        }
    };
}

// Viewer to site: the feed's messages until it ends, a failed send, or the viewer's close.
template <class Ws>
asio::awaitable<void> ws_writer(std::shared_ptr<HttpChannelContext> context, std::uint32_t id,
                                std::shared_ptr<Ws> ws, std::shared_ptr<WsFeed> feed) {
    for (;;) {
        auto message = co_await feed->take();
        if (!message) break;
        boost::system::error_code ec;
        if (message->kind == WsFeedMessage::Kind::Close) {
            co_await ws->async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        ws->binary(message->kind == WsFeedMessage::Kind::Binary);
        co_await ws->async_write(asio::buffer(message->data), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    context->drop_feed(id, feed);
}

// The open WebSocket, relayed until either side closes; on the strand that runs `ws`.
template <class Ws>
asio::awaitable<void> ws_relay(std::shared_ptr<HttpChannelContext> context, std::uint32_t id, std::shared_ptr<Ws> ws) {
    link::rtc::DataChannel& channel = *context->channel;
    const auto close_socket = ws_closer(ws);
    auto feed = std::make_shared<WsFeed>(context->budget, *context->clock);  // within the viewer's bound
    std::shared_ptr<WsFeed> replaced;
    {
        std::lock_guard lock(context->mutex);
        replaced = std::exchange(context->ws_feeds[id], feed);
    }
    if (replaced) replaced->end();
    if (auto ok = p2p_channel_send_json(channel, control_plain(ControlType::WsOk, id)); !ok) {
        (void)p2p_channel_send_json(channel, control_err(id, ok.error().text()));
        context->drop_feed(id, feed);
        close_socket();
        co_return;
    }
    const StopWatch watch(context->stop, close_socket);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, ws_writer(context, id, ws, feed), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        const auto data = buffer.data();
        std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
        const FrameKind kind = ws->got_text() ? FrameKind::WsText : FrameKind::WsBinary;
        auto sent = co_await p2p_channel_send(channel, kind, id, bytes);
        buffer.consume(buffer.size());
        if (!sent) {
            (void)p2p_channel_send_json(channel, control_err(id, sent.error().text()));
            context->drop_feed(id, feed);
            close_socket();
            co_return;
        }
    }
    context->drop_feed(id, feed);
    (void)p2p_channel_send_json(channel, control_ws_close(id, 1000));
    close_socket();
}

// Closes `ws`'s socket and marks the opening timed out when `opened` has not completed by `deadline`
// on the channel's clock; on the strand that runs `ws`.
template <class Ws>
asio::awaitable<void> ws_open_deadline(std::weak_ptr<Ws> weak, ctx::Pending<void> opened, const Clock& clock,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::shared_ptr<bool> timed_out) {
    if (co_await ctx::wait_until(std::move(opened), clock, deadline)) co_return;
    auto ws = weak.lock();
    if (!ws) co_return;
    *timed_out = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
}

// Starts the open time-out of `ws`; setting (or dropping) the answer ends it.
template <class Ws>
ctx::Completer<void> ws_open_timeout(const std::shared_ptr<Ws>& ws, const HttpChannelContext& context,
                                     std::shared_ptr<bool> timed_out) {
    ctx::Completer<void> opened;
    const Clock& clock = *context.clock;
    asio::co_spawn(ws->get_executor(),
                   ws_open_deadline(std::weak_ptr<Ws>(ws), opened.pending(), clock,
                                    clock.now() + k_ws_open_timeout, std::move(timed_out)),
                   asio::detached);
    return opened;
}

// Connects `ws`'s socket; the failure's text for the viewer (the time-out's when it closed the socket).
template <class Ws>
asio::awaitable<std::optional<std::string>> ws_connect(Ws& ws, const tcp::endpoint& endpoint,
                                                       std::shared_ptr<bool> timed_out) {
    auto& socket = beast::get_lowest_layer(ws);
    boost::system::error_code ec;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (*timed_out) co_return "WS zaman aşımı";
    if (ec) co_return "WS açılamadı: " + ec.message();
    socket.set_option(tcp::no_delay(true), ec);
    co_return std::nullopt;
}

// The WebSocket handshake with the viewer's headers; the failure's text for the viewer.
template <class Ws>
asio::awaitable<std::optional<std::string>> ws_handshake(Ws& ws, const WsOpen& open, std::shared_ptr<bool> timed_out) {
    ws.set_option(websocket::stream_base::decorator([headers = open.headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    boost::system::error_code ec;
    co_await ws.async_handshake(open.host, open.path, asio::redirect_error(asio::use_awaitable, ec));
    if (*timed_out) co_return "WS zaman aşımı";
    if (ec) co_return "WS açılamadı: " + ec.message();
    co_return std::nullopt;
}

}  // namespace velorn::core::share::ws_detail
