#pragma once
// The shared connection's state, seen by its two units: connection.cpp (queues, writes, reply timer)
// and connection_open.cpp (connecting and reading, the coroutines). Included by nothing else.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <functional>

#include "core/src/redis/connection.hpp"

namespace velorn::core::redis {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

Error make_error(std::string code, std::string text);
Error io_error(const ConnectOptions& o, const boost::system::error_code& ec);

// Where a request's replies go, moved (a large value is never copied on its way). Answered once;
// dropped unanswered, it answers that the connection is closed.
class ReplySink {
  public:
    using Fn = std::function<void(Result<std::vector<Reply>>)>;
    explicit ReplySink(Fn f) : m_fn(std::move(f)) {}
    ReplySink(ReplySink&& o) noexcept : m_fn(std::exchange(o.m_fn, nullptr)) {}
    ReplySink& operator=(ReplySink&& o) noexcept {
        if (this != &o) {
            closed();
            m_fn = std::exchange(o.m_fn, nullptr);
        }
        return *this;
    }
    ~ReplySink() { closed(); }
    void set(Result<std::vector<Reply>> r) {
        if (auto f = std::exchange(m_fn, nullptr)) f(std::move(r));
    }

  private:
    void closed() { set(fail(make_error("redis_closed", "the connection is closed"))); }
    Fn m_fn;
};

struct Connection::Impl : std::enable_shared_from_this<Impl> {
    enum class State { Dead, Connecting, Ready, Closed };

    struct Waiter {
        std::size_t expected = 0;
        std::vector<Reply> got;
        Clock::time_point deadline;
        ReplySink done;
    };

    ConnectOptions opts;
    asio::strand<asio::io_context::executor_type> strand;
    std::unique_ptr<ssl::context> tls_ctx;
    std::unique_ptr<tcp::socket> plain;
    std::unique_ptr<ssl::stream<tcp::socket>> tls;
    State state = State::Dead;
    std::uint64_t generation = 0;
    std::deque<Waiter> waiting;
    std::string out;
    bool writing = false;
    ReplyReader reader;
    asio::steady_timer reply_timer;
    Clock::time_point timer_due = Clock::time_point::max();  // when the running wait ends (max: none)
    std::vector<ctx::Completer<Result<>>> connect_waiters;

    Impl(ConnectOptions o, asio::io_context& io)
        : opts(std::move(o)), strand(asio::make_strand(io)), reply_timer(strand) {}

    tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }

    void close_transport() {
        boost::system::error_code ignored;
        if (tls || plain) {
            lowest().shutdown(tcp::socket::shutdown_both, ignored);
            lowest().close(ignored);
        }
    }

    // The connection cannot go on: every waiting caller gets `err`; the next request reconnects.
    void broken(const Error& err) {
        ++generation;
        close_transport();
        reader = ReplyReader{};
        out.clear();
        writing = false;
        reply_timer.cancel();
        timer_due = Clock::time_point::max();
        auto failed = std::move(waiting);
        waiting.clear();
        auto connecting = std::move(connect_waiters);
        connect_waiters.clear();
        if (state != State::Closed) state = State::Dead;
        for (auto& w : failed) w.done.set(fail(err));
        for (auto& c : connecting) c.set(fail(err));
    }

    // The reply timer waits for the front caller's deadline. It is left running while requests come
    // and go (setting a timer costs a system call and its cancellation a handler): when it fires it
    // looks at the front caller then, and waits again for that one's deadline. Only a front whose
    // deadline is sooner than the running wait's sets it again.
    void arm_timer() {
        if (waiting.empty()) return;
        const Clock::time_point due = waiting.front().deadline;
        if (timer_due <= due) return;
        timer_due = due;
        reply_timer.expires_at(due);
        reply_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;  // replaced by a sooner wait, or the connection broke
            self->timer_due = Clock::time_point::max();
            if (self->waiting.empty()) return;
            if (self->waiting.front().deadline <= Clock::now()) {
                self->broken(make_error("redis_timeout", "the server did not answer in time"));
            } else {
                self->arm_timer();
            }
        });
    }

    void submit(std::vector<Command> commands, std::size_t expected, std::chrono::milliseconds timeout,
                ReplySink done) {
        if (state == State::Closed) {
            done.set(fail(make_error("redis_closed", "the connection is closed")));
            return;
        }
        for (const auto& c : commands) encode_command(c, out);
        if (expected == 0) {
            done.set(std::vector<Reply>{});
        } else {
            waiting.push_back(Waiter{expected, {}, Clock::now() + timeout, std::move(done)});
            if (waiting.size() == 1) arm_timer();
        }
        if (state == State::Dead) {
            start_connect();
        } else if (state == State::Ready) {
            kick_write();
        }
    }

    void kick_write() {
        if (writing || out.empty() || state != State::Ready) return;
        // A plain socket takes what it can at once (it is non-blocking): most requests leave here
        // whole, with no handler to run; the rest is written asynchronously.
        std::size_t sent = 0;
        if (plain) {
            boost::system::error_code ec;
            sent = plain->write_some(asio::buffer(out), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                return broken(io_error(opts, ec));
            }
            if (sent == out.size()) {
                out.clear();
                return;
            }
        }
        writing = true;
        out.erase(0, sent);
        auto buf = std::make_shared<std::string>(std::move(out));
        out.clear();
        auto done = [self = shared_from_this(), buf, gen = generation](boost::system::error_code ec, std::size_t) {
            if (gen != self->generation) return;
            self->writing = false;
            if (ec) return self->broken(io_error(self->opts, ec));
            self->kick_write();
        };
        if (tls) {
            asio::async_write(*tls, asio::buffer(*buf), asio::bind_executor(strand, std::move(done)));
        } else {
            asio::async_write(*plain, asio::buffer(*buf), asio::bind_executor(strand, std::move(done)));
        }
    }

    void deliver(Reply r) {
        if (waiting.empty()) {
            if (r.kind == Reply::Kind::Push) return;  // out-of-band message nobody asked for
            broken(make_error("redis_protocol", "protocol error: a reply nobody asked for"));
            return;
        }
        Waiter& front = waiting.front();
        front.got.push_back(std::move(r));
        if (front.got.size() < front.expected) return;
        auto w = std::move(front);
        waiting.pop_front();
        arm_timer();
        w.done.set(std::move(w.got));
    }

    void start_connect() {
        state = State::Connecting;
        const auto gen = ++generation;
        asio::co_spawn(strand, connect_task(shared_from_this(), gen), asio::detached);
    }

    // Resolves, connects, shakes hands, logs in and selects the database under the connect time-out
    // (connection_open.cpp).
    static asio::awaitable<void> connect_task(std::shared_ptr<Impl> self, std::uint64_t gen);
    static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self, std::uint64_t gen);
};

}  // namespace velorn::core::redis
