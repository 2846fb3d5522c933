// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/src/link/signal/relay_open.hpp"

namespace velorn::core::link::signal::detail {
namespace {

namespace http = beast::http;
using chan::ChanError;

ChanError handshake_failure(const Attempt& attempt, boost::system::error_code ec, const websocket::response_type& res,
                            bool kvm_frames) {
    if (attempt.timed_out) return ChanError::timeout();
    const unsigned status = res.result_int();
    if (kvm_frames && status == 404) return ChanError::text("server_unavailable");
    if (status == 401) return ChanError::text("relay_unauthorized");
    if (status == 429) return ChanError::text("relay_rate_limited");
    if (status != 0 && status != 101) return relay_failure(fmt::format("status {}", status));
    return relay_failure(ec.message());
}

constexpr std::size_t k_relay_write_buffer = 64 * 1024;

}  // namespace

asio::awaitable<CoreResult> start_relay(Strand strand, std::shared_ptr<Attempt> attempt,
                                        RelayTls lower, const net::UrlParts& url,
                                        const std::string& authorization, const RelayOptions& options,
                                        std::shared_ptr<void> keep) {
    RelayWs ws(std::move(lower));
    attempt->close_socket = [&ws] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    };
    // The KVM form's reader bounds each message itself, in pieces (a message past the bound ends it
    // with its own note, where the stream's limit would fail it with whatever the TLS teardown says).
    ws.read_message_max(options.kvm_frames ? 0 : options.max_message_bytes);
    // A client masks what it sends through this buffer, one write (and TLS record) per buffer: at the
    // default 4 KiB a 64 KiB frame takes sixteen.
    ws.write_buffer_bytes(k_relay_write_buffer);
    ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        req.set(http::field::authorization, authorization);
        req.erase(http::field::origin);
        req.set(http::field::user_agent, "velorn/0.3.9");
    }));
    const bool v6 = url.host.find(':') != std::string::npos;
    const bool default_port = url.port == (url.scheme == "wss" ? 443 : 80);
    const std::string host_header = fmt::format("{}{}{}{}", v6 ? "[" : "", url.host, v6 ? "]" : "",
                                                default_port ? std::string() : fmt::format(":{}", url.port));
    websocket::response_type res;
    boost::system::error_code ec;
    co_await ws.async_handshake(res, host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
    attempt->close_socket = nullptr;
    if (ec || attempt->timed_out) co_return chan::chan_fail(handshake_failure(*attempt, ec, res, options.kvm_frames));
    attempt->done = true;
    attempt->deadline.cancel();
    auto loop = std::make_shared<RelayLoop>(strand, std::move(ws), options, std::move(keep));
    loop->start();
    co_return std::shared_ptr<RelayCore>(std::move(loop));
}

}  // namespace velorn::core::link::signal::detail
