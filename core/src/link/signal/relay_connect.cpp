// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/signal/relay_open.hpp"
#include "core/src/link/signal/ws_relay.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/net/tls_peer.hpp"
#include "core/src/net/url.hpp"

namespace velorn::core::link::signal {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using detail::Strand;
using chan::ChanError;
using chan::ChanResult;

using detail::Attempt;
using detail::CoreResult;
using detail::relay_failure;

bool has_control_byte(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

// Resolve, TCP, TLS and the WebSocket handshake under one deadline, on the loop's strand.
asio::awaitable<CoreResult> open_relay(Strand strand, net::UrlParts url, std::string authorization, RelayOptions options) {
    auto attempt = std::make_shared<Attempt>(strand);
    attempt->deadline.expires_after(options.connect_deadline);
    attempt->deadline.async_wait([attempt](boost::system::error_code ec) {
        if (ec || attempt->done) return;
        attempt->timed_out = true;
        attempt->resolver.cancel();
        if (attempt->close_socket) attempt->close_socket();
    });
    auto fail_with = [&](boost::system::error_code ec) -> CoreResult {
        attempt->done = true;
        attempt->deadline.cancel();
        return chan::chan_fail(attempt->timed_out ? ChanError::timeout() : relay_failure(ec.message()));
    };

    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    if (auto fixed = net::resolve_entry(options.resolve, url)) {
        endpoints.emplace_back(*fixed, url.port);
    } else {
        auto results = co_await attempt->resolver.async_resolve(url.host, std::to_string(url.port),
                                                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec || attempt->timed_out) co_return fail_with(ec ? ec : asio::error::timed_out);
        for (const auto& r : results) endpoints.push_back(r.endpoint());
        if (endpoints.empty()) co_return fail_with(asio::error::host_not_found);
    }

    tcp::socket socket(strand);
    attempt->close_socket = [&socket] {
        boost::system::error_code ignored;
        socket.close(ignored);
    };
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    // Each message is written on its own; with Nagle on, a message behind unacknowledged data waits
    // for the peer's delayed ACK (about 40 ms), which stalls the interactive traffic of a session.
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    attempt->close_socket = nullptr;
    if (ec || attempt->timed_out) co_return fail_with(ec ? ec : asio::error::timed_out);

    auto tls_ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (auto ok = net::configure_client_ctx(tls_ctx->native_handle(), options.extra_ca.get()); !ok) {
        attempt->done = true;
        attempt->deadline.cancel();
        co_return chan::chan_fail(relay_failure(ok.error().text()));
    }
    ssl::stream<tcp::socket> tls(std::move(socket), *tls_ctx);
    net::expect_peer(tls.native_handle(), url.host);
    attempt->close_socket = [&tls] {
        boost::system::error_code ignored;
        tls.lowest_layer().close(ignored);
    };
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    attempt->close_socket = nullptr;
    if (ec || attempt->timed_out) co_return fail_with(ec ? ec : asio::error::timed_out);
    co_return co_await detail::start_relay(strand, attempt, std::move(tls), url, authorization, options, tls_ctx);
}

}  // namespace

namespace detail {
ChanError relay_failure(const std::string& what) { return ChanError::text("relay: " + what); }
}  // namespace detail

Result<RelayOptions> service_relay_options() {
    const net::HttpClientOptions http = net::service_http_options();
    RelayOptions options;
    options.extra_ca = VL_TRY(net::load_extra_ca(http.extra_ca_file));
    options.resolve = http.resolve;
    return options;
}

WsRelay::WsRelay(std::shared_ptr<RelayCore> core) : m_core(std::move(core)) {}
WsRelay::~WsRelay() { m_core->abort(); }

void WsRelay::close() { m_core->abort(); }

namespace {

template <class T>
using Answer = ctx::Joined<ChanResult<T>>;

// The answer when it is already there (taken from the only handle), else nothing.
template <class T>
std::optional<Answer<T>> answered(ctx::Pending<ChanResult<T>>& pending) {
    std::optional<Answer<T>> answer;
    if (pending.is_ready()) std::move(pending).on_ready_take([&answer](Answer<T>&& a) { answer = std::move(a); });
    return answer;
}

template <class T>
ChanResult<T> relay_answer(Answer<T>&& joined) {
    if (!joined) return chan::chan_fail(ChanError::closed());
    return std::move(*joined);
}

}  // namespace

// The loop answers at once when its strand is free on this worker (room in the queue, or a message
// waiting): the caller then goes on without being suspended and resumed.
asio::awaitable<ChanResult<void>> WsRelay::send(noise_tcp::Bytes message) {
    auto pending = m_core->send(std::move(message));
    auto joined = answered(pending);
    if (!joined) joined = co_await ctx::async_join(std::move(pending));
    co_return relay_answer(std::move(*joined));
}

asio::awaitable<ChanResult<noise_tcp::Bytes>> WsRelay::recv() {
    auto pending = m_core->recv();
    auto joined = answered(pending);
    if (!joined) joined = co_await ctx::async_join(std::move(pending), asio::use_awaitable, ctx::JoinResume::InPlace);
    co_return relay_answer(std::move(*joined));
}

asio::awaitable<void> WsRelay::close_politely() { (void)co_await ctx::async_join(m_core->close_politely()); }

std::optional<std::string> WsRelay::end_reason() const { return m_core->end_reason(); }

asio::awaitable<ChanResult<std::shared_ptr<WsRelay>>> signal_ws_connect(std::chrono::milliseconds ready_timeout,
                                                                      std::string relay_url, std::string ticket,
                                                                      RelayOptions options) {
    auto url = net::parse_url(relay_url);
    if (!url) co_return chan::chan_fail(ChanError::text("invalid_url: " + url.error().detail));
    const std::string authorization = "Kvm " + ticket;
    if (has_control_byte(authorization)) co_return chan::chan_fail(ChanError::text("ticket"));
    // The ticket never travels in clear.
    if (url->scheme != "wss") co_return chan::chan_fail(relay_failure("scheme " + url->scheme));

    const bool kvm_frames = options.kvm_frames;
    // The relay's socket and its loop run on the links' I/O runtime; a KVM session's where its caller
    // runs (the KVM sessions' own worker).
    const Strand strand = asio::make_strand((kvm_frames ? ctx::spawn_runtime() : ctx::link_runtime_handle()).io());
    CoreResult core = co_await asio::co_spawn(strand, open_relay(strand, *url, authorization, std::move(options)),
                                              asio::use_awaitable);
    if (!core) co_return chan::chan_fail(core.error());

    std::shared_ptr<RelayCore> loop = std::move(*core);
    auto relay = std::make_shared<WsRelay>(loop);
    if (kvm_frames) co_return relay;
    auto peer = co_await ctx::async_join(loop->wait_peer(ready_timeout));
    if (!peer) co_return chan::chan_fail(ChanError::closed());
    if (!*peer) co_return chan::chan_fail(peer->error());  // dropping the relay closes the socket
    co_return relay;
}

}  // namespace velorn::core::link::signal
