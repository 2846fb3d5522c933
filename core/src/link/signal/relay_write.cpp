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
namespace {

// The completion of a write, ping or close on the strand. It continues the handler that started the
// write, so a write that completes at once is queued on this worker instead of waking the other one.
template <class F>
struct WriterDone {
    using executor_type = Strand;
    Strand strand;
    F f;
    executor_type get_executor() const noexcept { return strand; }
    template <class... A>
    void operator()(A&&... a) {
        f(std::forward<A>(a)...);
    }
    friend bool asio_handler_is_continuation(WriterDone*) { return true; }
};

template <class F>
WriterDone<F> writer_done(const Strand& strand, F f) {
    return {strand, std::move(f)};
}

}  // namespace

void RelayLoop::kick_writer() {
    if (m_writing || m_ended) return;
    auto self = shared_from_this();
    if (m_close_asked && m_out.empty()) {
        m_writing = true;
        watch_write();
        m_ws.async_close(websocket::close_code::none,
                         writer_done(m_strand, [self](beast::error_code) { self->finish(std::nullopt); }));
        return;
    }
    if (!m_out.empty()) {
        m_written = std::move(m_out.front());
        m_out.pop_front();
        m_out_bytes -= m_written.size();
        admit_parked();
        m_writing = true;
        watch_write();
        m_ws.async_write(asio::buffer(m_written),
                         writer_done(m_strand, [self](beast::error_code ec, std::size_t) { self->written(ec); }));
        return;
    }
    if (std::chrono::steady_clock::now() >= m_next_ping) {
        m_next_ping += m_options.ping_interval;
        m_writing = true;
        watch_write();
        m_ws.async_ping({}, writer_done(m_strand, [self](beast::error_code ec) { self->written(ec); }));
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

void RelayLoop::watch_write() {
    const std::uint64_t seq = ++m_write_seq;
    m_stall_timer.expires_after(m_options.write_stall);
    m_stall_timer.async_wait(asio::bind_executor(m_strand, [self = shared_from_this(), seq](beast::error_code ec) {
        // Only for the write it was armed for, still under way.
        if (ec || !self->m_writing || self->m_write_seq != seq) return;
        self->finish(std::nullopt);
    }));
}

void RelayLoop::written(beast::error_code ec) {
    m_writing = false;
    m_stall_timer.cancel();
    m_written = Bytes();
    if (ec) return finish(std::nullopt);
    kick_writer();
}

}  // namespace velorn::core::link::signal::detail
