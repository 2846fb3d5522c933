// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <nlohmann/json.hpp>

#include "core/src/link/signal/relay_loop.hpp"

namespace velorn::core::link::signal::detail {

using Bytes = noise_tcp::Bytes;

RelayLoop::RelayLoop(Strand strand, RelayWs ws, RelayOptions options, std::shared_ptr<void> keep)
    : m_strand(strand),
      m_ws(std::move(ws)),
      m_options(std::move(options)),
      m_keep(std::move(keep)),
      m_wake(strand),
      m_read_gate(strand),
      m_peer_timer(strand),
      m_stall_timer(strand) {}

RelayLoop::~RelayLoop() = default;

void RelayLoop::start() {
    auto self = this->shared_from_this();
    asio::co_spawn(m_strand, reader(self), asio::detached);
    asio::post(m_strand, [self] {
        self->m_ws.binary(true);
        self->m_next_ping = std::chrono::steady_clock::now();  // the first ping goes out at once
        self->kick_writer();
    });
}

ctx::Pending<chan::ChanResult<void>> RelayLoop::send(Bytes message) {
    Done<void> done;
    auto pending = done.pending();
    // Run here when the strand is free and this is a worker of its io_context (the answer is then
    // ready on return), else queued on the strand.
    asio::dispatch(m_strand, [self = this->shared_from_this(), m = std::move(message), d = std::move(done)]() mutable {
        self->on_send(std::move(m), std::move(d));
    });
    return pending;
}

ctx::Pending<chan::ChanResult<Bytes>> RelayLoop::recv() {
    Done<Bytes> done;
    auto pending = done.pending();
    asio::dispatch(m_strand, [self = this->shared_from_this(), d = std::move(done)]() mutable { self->on_recv(std::move(d)); });
    return pending;
}

ctx::Pending<chan::ChanResult<void>> RelayLoop::wait_peer(std::chrono::milliseconds timeout) {
    Done<void> done;
    auto pending = done.pending();
    asio::post(m_strand, [self = this->shared_from_this(), timeout, d = std::move(done)]() mutable {
        self->on_wait_peer(timeout, std::move(d));
    });
    return pending;
}

void RelayLoop::abort() {
    asio::post(m_strand, [self = this->shared_from_this()] { self->finish(std::nullopt); });
}

ctx::Pending<void> RelayLoop::close_politely() {
    ctx::Completer<void> done;
    auto pending = done.pending();
    asio::post(m_strand, [self = this->shared_from_this(), d = std::move(done)]() mutable {
        if (self->m_ended) return d.set();
        self->m_close_waiters.push_back(std::move(d));
        self->m_close_asked = true;
        self->kick_writer();
    });
    return pending;
}

std::optional<std::string> RelayLoop::end_reason() const {
    std::lock_guard lock(m_reason_mutex);
    return m_end_reason;
}

void RelayLoop::on_send(Bytes message, Done<void> done) {
    if (m_ended) return done.set(chan::chan_fail(chan::ChanError::closed()));
    if (out_full()) {
        m_parked.emplace_back(std::move(message), std::move(done));
        return;
    }
    m_out_bytes += message.size();
    m_out.push_back(std::move(message));
    const bool was_idle = !m_writing;
    kick_writer();
    if (was_idle) return done.set(chan::ChanResult<void>());
    // Behind a write under way the answer goes behind that write's next step, so a sender with a burst
    // of messages lets the writer go on between them instead of queueing them all first.
    asio::defer(m_strand.get_inner_executor(), [d = std::move(done)]() mutable { d.set(chan::ChanResult<void>()); });
}

void RelayLoop::on_recv(Done<Bytes> done) {
    if (!m_in.empty()) {
        const bool was_full = in_full();
        Bytes message = std::move(m_in.front());
        m_in.pop_front();
        m_in_bytes -= message.size();
        done.set(std::move(message));
        if (was_full && !in_full()) m_read_gate.cancel();  // the reader waits only while it is full
        return;
    }
    if (m_ended) return done.set(chan::chan_fail(chan::ChanError::closed()));
    m_recv_waiters.push_back(std::move(done));
}

void RelayLoop::on_wait_peer(std::chrono::milliseconds timeout, Done<void> done) {
    if (m_peer) return done.set(chan::ChanResult<void>());
    if (m_ended) return done.set(chan::chan_fail(chan::ChanError::closed()));
    m_peer_waiter.emplace(std::move(done));
    m_peer_timer.expires_after(timeout);
    m_peer_timer.async_wait(asio::bind_executor(m_strand, [self = this->shared_from_this()](boost::system::error_code ec) {
        if (ec || !self->m_peer_waiter) return;
        auto waiter = std::move(*self->m_peer_waiter);
        self->m_peer_waiter.reset();
        waiter.set(chan::chan_fail(chan::ChanError::timeout()));
    }));
}

void RelayLoop::deliver(Bytes message) {
    if (!m_recv_waiters.empty()) {
        auto waiter = std::move(m_recv_waiters.front());
        m_recv_waiters.pop_front();
        waiter.set(std::move(message));
        return;
    }
    m_in_bytes += message.size();
    m_in.push_back(std::move(message));
}

void RelayLoop::on_peer() {
    m_peer = true;
    if (m_peer_waiter) {
        auto waiter = std::move(*m_peer_waiter);
        m_peer_waiter.reset();
        m_peer_timer.cancel();
        waiter.set(chan::ChanResult<void>());
    }
}

void RelayLoop::finish(std::optional<std::string> close_reason) {
    if (m_ended) return;
    m_ended = true;
    {
        std::lock_guard lock(m_reason_mutex);
        m_end_reason = signal_close_reason(close_reason);
    }
    for (auto& [message, done] : m_parked) done.set(chan::chan_fail(chan::ChanError::closed()));
    m_parked.clear();
    for (auto& waiter : m_recv_waiters) waiter.set(chan::chan_fail(chan::ChanError::closed()));
    m_recv_waiters.clear();
    if (m_peer_waiter) {
        m_peer_waiter->set(chan::chan_fail(chan::ChanError::closed()));
        m_peer_waiter.reset();
    }
    for (auto& waiter : m_close_waiters) waiter.set();
    m_close_waiters.clear();
    m_out.clear();
    m_out_bytes = 0;
    m_wake.cancel();
    m_read_gate.cancel();
    m_peer_timer.cancel();
    m_stall_timer.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(m_ws).close(ignored);
}

void RelayLoop::deliver_note(bool closed, std::optional<std::string> reason, const std::string& msg) {
    nlohmann::ordered_json note;
    if (closed) {
        note["t"] = "__close";
        note["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
    } else {
        note["t"] = "__error";
        note["msg"] = msg;
    }
    const std::string text = note.dump();
    Bytes frame{0, k_kvm_note_codec};
    frame.insert(frame.end(), text.begin(), text.end());
    deliver(std::move(frame));
}

void RelayLoop::admit_parked() {
    while (!m_parked.empty() && !out_full()) {
        auto [message, done] = std::move(m_parked.front());
        m_parked.pop_front();
        m_out_bytes += message.size();
        m_out.push_back(std::move(message));
        done.set(chan::ChanResult<void>());
    }
}

}  // namespace velorn::core::link::signal::detail
