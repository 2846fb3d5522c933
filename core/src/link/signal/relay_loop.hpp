#pragma once
// The task that owns a relay WebSocket once it is open (internal to the signalling module; Beast-heavy,
// included only by relay_connect.cpp). Everything runs on one strand: a reader coroutine, a writer
// coroutine, and the operations of the handle, which post onto the strand and answer through
// Pending values. Both queues are bounded: a full outgoing queue parks the sender, a full incoming
// queue stops the reads (TCP back-pressure to the relay and the peer).

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/src/ctx/pending.hpp"
#include "core/src/link/signal/sig.hpp"
#include "core/src/link/signal/ws_relay.hpp"

namespace velorn::core::link::signal {

class RelayCore {
public:
    virtual ~RelayCore() = default;
    virtual ctx::Pending<chan::ChanResult<void>> send(noise_tcp::Bytes message) = 0;
    virtual ctx::Pending<chan::ChanResult<noise_tcp::Bytes>> recv() = 0;
    virtual ctx::Pending<chan::ChanResult<void>> wait_peer(std::chrono::milliseconds timeout) = 0;
    // Ends the loop without a close message.
    virtual void abort() = 0;
    virtual std::optional<std::string> end_reason() const = 0;
};

namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Strand = asio::strand<asio::io_context::executor_type>;

// What a text message of the relay asks for.
enum class RelayNotice { None, Peer, End };

inline RelayNotice relay_notice(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return RelayNotice::None;
    auto t = parsed.find("t");
    if (t == parsed.end() || !t->is_string()) return RelayNotice::None;
    const auto& tag = t->get_ref<const std::string&>();
    if (tag == "peer") return RelayNotice::Peer;
    if (tag == "peer_left" || tag == "end") return RelayNotice::End;
    return RelayNotice::None;
}

// `Ws` is the open websocket::stream over TLS or plain TCP.
template <class Ws>
class RelayLoop final : public RelayCore, public std::enable_shared_from_this<RelayLoop<Ws>> {
public:
    using Bytes = noise_tcp::Bytes;
    template <class T>
    using Done = ctx::Completer<chan::ChanResult<T>>;

    // `keep` holds what the stream depends on (the TLS context) for the loop's life.
    RelayLoop(Strand strand, Ws ws, RelayOptions options, std::shared_ptr<void> keep)
        : m_strand(strand),
          m_ws(std::move(ws)),
          m_options(std::move(options)),
          m_keep(std::move(keep)),
          m_wake(strand),
          m_read_gate(strand),
          m_peer_timer(strand) {}

    void start() {
        auto self = this->shared_from_this();
        asio::co_spawn(m_strand, reader(self), asio::detached);
        asio::co_spawn(m_strand, writer(self), asio::detached);
    }

    ctx::Pending<chan::ChanResult<void>> send(Bytes message) override {
        Done<void> done;
        auto pending = done.pending();
        asio::post(m_strand, [self = this->shared_from_this(), m = std::move(message), d = std::move(done)]() mutable {
            self->on_send(std::move(m), std::move(d));
        });
        return pending;
    }

    ctx::Pending<chan::ChanResult<Bytes>> recv() override {
        Done<Bytes> done;
        auto pending = done.pending();
        asio::post(m_strand, [self = this->shared_from_this(), d = std::move(done)]() mutable { self->on_recv(std::move(d)); });
        return pending;
    }

    ctx::Pending<chan::ChanResult<void>> wait_peer(std::chrono::milliseconds timeout) override {
        Done<void> done;
        auto pending = done.pending();
        asio::post(m_strand, [self = this->shared_from_this(), timeout, d = std::move(done)]() mutable {
            self->on_wait_peer(timeout, std::move(d));
        });
        return pending;
    }

    void abort() override {
        asio::post(m_strand, [self = this->shared_from_this()] { self->finish(std::nullopt); });
    }

    std::optional<std::string> end_reason() const override {
        std::lock_guard lock(m_reason_mutex);
        return m_end_reason;
    }

private:
    // Everything below runs on the strand.

    bool out_full() const { return m_out.size() >= m_options.queue_messages || m_out_bytes >= m_options.queue_bytes; }
    bool in_full() const { return m_in.size() >= m_options.queue_messages || m_in_bytes >= m_options.queue_bytes; }

    void on_send(Bytes message, Done<void> done) {
        if (m_ended) return done.set(chan::chan_fail(chan::ChanError::closed()));
        if (out_full()) {
            m_parked.emplace_back(std::move(message), std::move(done));
            return;
        }
        m_out_bytes += message.size();
        m_out.push_back(std::move(message));
        done.set(chan::ChanResult<void>());
        m_wake.cancel();
    }

    void on_recv(Done<Bytes> done) {
        if (!m_in.empty()) {
            Bytes message = std::move(m_in.front());
            m_in.pop_front();
            m_in_bytes -= message.size();
            done.set(std::move(message));
            m_read_gate.cancel();
            return;
        }
        if (m_ended) return done.set(chan::chan_fail(chan::ChanError::closed()));
        m_recv_waiters.push_back(std::move(done));
    }

    void on_wait_peer(std::chrono::milliseconds timeout, Done<void> done) {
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

    void deliver(Bytes message) {
        if (!m_recv_waiters.empty()) {
            auto waiter = std::move(m_recv_waiters.front());
            m_recv_waiters.pop_front();
            waiter.set(std::move(message));
            return;
        }
        m_in_bytes += message.size();
        m_in.push_back(std::move(message));
    }

    void on_peer() {
        m_peer = true;
        if (m_peer_waiter) {
            auto waiter = std::move(*m_peer_waiter);
            m_peer_waiter.reset();
            m_peer_timer.cancel();
            waiter.set(chan::ChanResult<void>());
        }
    }

    void finish(std::optional<std::string> close_reason) {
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
        m_out.clear();
        m_out_bytes = 0;
        m_wake.cancel();
        m_read_gate.cancel();
        m_peer_timer.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }

    static asio::awaitable<void> reader(std::shared_ptr<RelayLoop> self) {
        beast::flat_buffer buffer;
        for (;;) {
            while (!self->m_ended && self->in_full()) {
                boost::system::error_code ec;
                self->m_read_gate.expires_at(std::chrono::steady_clock::time_point::max());
                co_await self->m_read_gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            if (self->m_ended) co_return;
            boost::system::error_code ec;
            co_await self->m_ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                std::optional<std::string> reason;
                if (ec == websocket::error::closed) {
                    const auto& r = self->m_ws.reason().reason;
                    reason = std::string(r.data(), r.size());
                }
                self->finish(std::move(reason));
                co_return;
            }
            const auto data = buffer.data();
            if (self->m_ws.got_binary()) {
                Bytes message(asio::buffers_begin(data), asio::buffers_end(data));
                buffer.consume(buffer.size());
                self->deliver(std::move(message));
                continue;
            }
            const RelayNotice notice = relay_notice(beast::buffers_to_string(data));
            buffer.consume(buffer.size());
            if (notice == RelayNotice::Peer) self->on_peer();
            if (notice == RelayNotice::End) {
                self->finish(std::nullopt);
                co_return;
            }
        }
    }

    static asio::awaitable<void> writer(std::shared_ptr<RelayLoop> self) {
        auto next_ping = std::chrono::steady_clock::now();  // the first ping goes out at once
        self->m_ws.binary(true);
        for (;;) {
            if (self->m_ended) co_return;
            boost::system::error_code ec;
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

    void admit_parked() {
        while (!m_parked.empty() && !out_full()) {
            auto [message, done] = std::move(m_parked.front());
            m_parked.pop_front();
            m_out_bytes += message.size();
            m_out.push_back(std::move(message));
            done.set(chan::ChanResult<void>());
        }
    }

    Strand m_strand;
    Ws m_ws;
    const RelayOptions m_options;
    const std::shared_ptr<void> m_keep;
    asio::steady_timer m_wake;       // the writer waits on it for a message or the next ping
    asio::steady_timer m_read_gate;  // the reader waits on it while the incoming queue is full
    asio::steady_timer m_peer_timer;

    bool m_ended = false;
    bool m_peer = false;
    std::deque<Bytes> m_out;
    std::size_t m_out_bytes = 0;
    std::deque<std::pair<Bytes, Done<void>>> m_parked;  // senders waiting for room
    std::deque<Bytes> m_in;
    std::size_t m_in_bytes = 0;
    std::deque<Done<Bytes>> m_recv_waiters;
    std::optional<Done<void>> m_peer_waiter;

    mutable std::mutex m_reason_mutex;  // end_reason() is read from any thread
    std::optional<std::string> m_end_reason;
};

}  // namespace detail
}  // namespace velorn::core::link::signal
