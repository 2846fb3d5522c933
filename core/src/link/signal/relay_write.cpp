// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/src/link/signal/relay_loop.hpp"

namespace velorn::core::link::signal::detail {

void RelayLoop::kick_writer() {
    if (m_writing || m_ended) return;
    auto self = shared_from_this();
    if (m_close_asked && m_out.empty()) {
        m_writing = true;
        m_ws.async_close(websocket::close_code::none,
                         asio::bind_executor(m_strand, [self](beast::error_code) { self->finish(std::nullopt); }));
        return;
    }
    if (!m_out.empty()) {
        auto message = std::make_shared<Bytes>(std::move(m_out.front()));
        m_out.pop_front();
        m_out_bytes -= message->size();
        admit_parked();
        m_writing = true;
        m_ws.async_write(asio::buffer(*message), asio::bind_executor(m_strand, [self, message](beast::error_code ec, std::size_t) {
                             self->written(ec);
                         }));
        return;
    }
    if (std::chrono::steady_clock::now() >= m_next_ping) {
        m_next_ping += m_options.ping_interval;
        m_writing = true;
        m_ws.async_ping({}, asio::bind_executor(m_strand, [self](beast::error_code ec) { self->written(ec); }));
        return;
    }
    // Idle: one wait for the ping time, left running while messages come and go.
    if (m_ping_armed) return;
    m_ping_armed = true;
    m_wake.expires_at(m_next_ping);
    m_wake.async_wait(asio::bind_executor(m_strand, [self](beast::error_code ec) {
        self->m_ping_armed = false;
        if (!ec) self->kick_writer();
    }));
}

void RelayLoop::written(beast::error_code ec) {
    m_writing = false;
    if (ec) return finish(std::nullopt);
    kick_writer();
}

}  // namespace velorn::core::link::signal::detail
