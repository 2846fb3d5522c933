// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/src/ext/realtime/hub/socket_beast.hpp"

namespace velorn::app::ext::hub_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

BeastHubSocket::BeastHubSocket(asio::any_io_executor executor, std::shared_ptr<asio::ssl::context> tls)
    : m_tls(std::move(tls)), m_ws(tcp::socket(executor), *m_tls) {}

asio::awaitable<HubItem> BeastHubSocket::read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await m_ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) co_return HubItem{HubItemKind::Closed, {}};
    if (ec) co_return HubItem{HubItemKind::Error, {}};
    if (!m_ws.got_text()) co_return HubItem{HubItemKind::Binary, {}};
    co_return HubItem{HubItemKind::Text, beast::buffers_to_string(buffer.data())};
}

asio::awaitable<bool> BeastHubSocket::write(const std::string& text, std::chrono::milliseconds limit) {
    asio::steady_timer timer(m_ws.get_executor());
    timer.expires_after(limit);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->drop();
    });
    boost::system::error_code ec;
    m_ws.text(true);
    co_await m_ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    co_return !ec;
}

asio::awaitable<void> BeastHubSocket::close(std::chrono::milliseconds wait) {
    asio::steady_timer limit(m_ws.get_executor());
    limit.expires_after(wait);
    limit.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (auto self = weak.lock(); self && !ec) self->drop();
    });
    boost::system::error_code ec;
    const websocket::close_reason none;
    co_await m_ws.async_close(none, asio::redirect_error(asio::use_awaitable, ec));
    limit.cancel();
    drop();
}

void BeastHubSocket::drop() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(m_ws).close(ignored);
}

}  // namespace velorn::app::ext::hub_detail
