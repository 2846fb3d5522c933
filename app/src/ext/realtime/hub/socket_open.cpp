// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include "app/src/ext/realtime/hub/socket.hpp"
#include "app/src/ext/realtime/hub/socket_beast.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/src/net/service_http.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/net/tls_peer.hpp"
#include "core/src/net/trust.hpp"
#include "core/src/net/url.hpp"

namespace velorn::app::ext {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using hub_detail::BeastHubSocket;

HubOpened hub_failed() { return HubOpened{HubOpenOutcome{HubOpenOutcome::Kind::Failed, 0}, nullptr}; }

}  // namespace

asio::awaitable<HubOpened> hub_socket_open(asio::any_io_executor executor, std::string url_text,
                                           std::chrono::milliseconds limit, std::size_t max_message,
                                           std::function<void()> on_control) {
    auto url = core::net::parse_url(url_text);
    // Both texts hold the token: zeroed when the opening ends, whichever way.
    struct WipeToken {
        std::string& text;
        Result<core::net::UrlParts>& parsed;
        ~WipeToken() {
            core::secret_store::wipe_string(text);
            if (parsed) core::secret_store::wipe_string(parsed->target);
        }
    } wipe_token{url_text, url};
    if (!url || url->scheme != "wss") co_return hub_failed();
    const auto options = core::net::service_http_options();
    auto extra = core::net::load_extra_ca(options.extra_ca_file);
    if (!extra) co_return hub_failed();
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (!core::net::configure_client_ctx(tls->native_handle(), extra->get())) co_return hub_failed();
    auto socket = std::make_shared<BeastHubSocket>(executor, tls);

    // One deadline over every step: when it passes, the resolver and the socket are closed.
    struct Deadline {
        explicit Deadline(const asio::any_io_executor& ex) : timer(ex), resolver(ex) {}
        asio::steady_timer timer;
        tcp::resolver resolver;
        bool passed = false;
    };
    auto deadline = std::make_shared<Deadline>(executor);
    deadline->timer.expires_after(limit);
    deadline->timer.async_wait([deadline, weak = std::weak_ptr<BeastHubSocket>(socket)](boost::system::error_code ec) {
        if (ec) return;
        deadline->passed = true;
        deadline->resolver.cancel();
        if (auto s = weak.lock()) s->drop();
    });
    struct Disarm {
        std::shared_ptr<Deadline> d;
        ~Disarm() { d->timer.cancel(); }
    } disarm{deadline};

    boost::system::error_code ec;
    std::vector<tcp::endpoint> endpoints;
    if (auto fixed = core::net::resolve_entry(options.resolve, *url)) {
        endpoints.emplace_back(*fixed, url->port);
    } else {
        const std::string port = std::to_string(url->port);
        auto results = co_await deadline->resolver.async_resolve(url->host, port,
                                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec || deadline->passed) co_return hub_failed();
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) co_return hub_failed();
    auto& lowest = beast::get_lowest_layer(socket->ws());
    co_await asio::async_connect(lowest, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || deadline->passed) co_return hub_failed();
    lowest.set_option(tcp::no_delay(true), ec);

    core::net::expect_peer(socket->ws().next_layer().native_handle(), url->host);
    co_await socket->ws().next_layer().async_handshake(ssl::stream_base::client,
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec || deadline->passed) co_return hub_failed();

    socket->ws().read_message_max(max_message);
    socket->ws().set_option(websocket::stream_base::decorator([agent = options.user_agent](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, agent);
    }));
    if (on_control) {
        socket->ws().control_callback([on_control](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) on_control();
        });
    }
    const bool v6 = url->host.find(':') != std::string::npos;
    const std::string host = fmt::format("{}{}{}{}", v6 ? "[" : "", url->host, v6 ? "]" : "",
                                         url->port == 443 ? std::string() : fmt::format(":{}", url->port));
    websocket::response_type res;
    co_await socket->ws().async_handshake(res, host, url->target, asio::redirect_error(asio::use_awaitable, ec));
    if (deadline->passed) co_return hub_failed();
    if (ec) {
        const unsigned status = res.result_int();
        if (status != 0 && status != 101)
            co_return HubOpened{HubOpenOutcome{HubOpenOutcome::Kind::Refused, status}, nullptr};
        co_return hub_failed();
    }
    co_return HubOpened{HubOpenOutcome{HubOpenOutcome::Kind::Open, 101}, std::move(socket)};
}

}  // namespace velorn::app::ext
