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

#include "core/src/link/signal/relay_loop.hpp"

namespace velorn::core::link::signal::detail {

asio::awaitable<void> RelayLoop::writer(std::shared_ptr<RelayLoop> self) {
    auto next_ping = std::chrono::steady_clock::now();  // the first ping goes out at once
    self->m_ws.binary(true);
    for (;;) {
        if (self->m_ended) co_return;
        boost::system::error_code ec;
        if (self->m_close_asked && self->m_out.empty()) {
            co_await self->m_ws.async_close(websocket::close_code::none, asio::redirect_error(asio::use_awaitable, ec));
            self->finish(std::nullopt);
            co_return;
        }
        if (!self->m_out.empty()) {
            Bytes message = std::move(self->m_out.front());
            self->m_out.pop_front();
            self->m_out_bytes -= message.size();
            self->admit_parked();
            co_await self->m_ws.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
        } else if (std::chrono::steady_clock::now() >= next_ping) {
            next_ping += self->m_options.ping_interval;
            co_await self->m_ws.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
        } else {
            self->m_wake.expires_at(next_ping);
            co_await self->m_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;  // woken by a message, the ping time or the end
        }
        if (ec) {
            self->finish(std::nullopt);
            co_return;
        }
    }
}

}  // namespace velorn::core::link::signal::detail
