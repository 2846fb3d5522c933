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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/src/redis/connection.hpp"
#include "platform/include/loop_fd_watch.hpp"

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
    using Fn = std::move_only_function<void(Result<std::vector<Reply>>)>;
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
    // Only a sink still unanswered builds the error: moved-from sinks end here on every request.
    void closed() {
        if (m_fn) set(fail(make_error("redis_closed", "the connection is closed")));
    }
    Fn m_fn;
};

// The shared connection's state. `mu` guards the queues and the state, so a request is queued and
// written from the caller's own thread (no hand-off to the strand when the socket takes it at once);
// the strand runs the socket's asynchronous work (connecting, reading, a write the socket did not take
// at once, the reply timer) and is the only one that touches the Asio sockets. One side reads at a
// time, decided under `mu`: the strand, or the options' loop (lent the plain socket while every waiting
// request came from the loop's thread, so its replies are read there without waking the worker; it
// hands the socket back for anything else). Answers are given with `mu` released.
struct Connection::Impl : std::enable_shared_from_this<Impl> {
    enum class State { Dead, Connecting, Ready, Closed };

    struct Waiter {
        std::size_t expected = 0;
        bool foreign = false;  // made on another thread than the loop's
        std::vector<Reply> got;
        Clock::time_point deadline;  // its reply time-out after it was sent
        std::chrono::milliseconds timeout{0};
        ReplySink done;
    };

    // Callers to fail, taken under `mu` and answered after it is released.
    struct Failed {
        Error error;
        std::deque<Waiter> waiting;
        std::vector<ctx::Completer<Result<>>> connecting;
        void answer() {
            for (auto& w : waiting) w.done.set(fail(error));
            for (auto& c : connecting) c.set(fail(error));
        }
    };

    ConnectOptions opts;
    asio::strand<asio::io_context::executor_type> strand;
    std::unique_ptr<ssl::context> tls_ctx;
    std::unique_ptr<tcp::socket> plain;  // strand
    std::unique_ptr<ssl::stream<tcp::socket>> tls;  // strand
    ReplyReader reader;  // the side that reads
    asio::steady_timer reply_timer;  // strand

    std::mutex mu;  // guards what follows
    State state = State::Dead;
    std::uint64_t generation = 0;
    std::deque<Waiter> waiting;
    std::string out;
    bool writing = false;  // a write runs on the strand; `out` waits for it
    int direct_fd = -1;    // the plain socket while Ready: written by any thread under `mu`
    Clock::time_point timer_due = Clock::time_point::max();  // when the running wait ends (max: none)
    Clock::time_point last_heard{};  // when the reading side last got bytes from the server
    std::vector<ctx::Completer<Result<>>> connect_waiters;
    enum class Reads { None, Strand, Loop };
    Reads reads = Reads::None;
    std::size_t foreign = 0;  // waiting requests made on another thread than the loop's
    bool loop_last = false;   // the last request was made on the loop's thread
    std::unique_ptr<platform::LoopFdWatch::Watch> watch;  // while Loop
    // The plain socket's descriptor while Asio lets go of it (lent: no worker wakes for its replies).
    int released_fd = -1;
    tcp protocol = tcp::v4();

    Impl(ConnectOptions o, asio::io_context& io)
        : opts(std::move(o)), strand(asio::make_strand(io)), reader(opts.max_reply_bytes), reply_timer(strand) {}
    ~Impl() {
        if (released_fd >= 0) ::close(released_fd);
    }

    tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }

    // Strand, `mu` held.
    void close_transport() {
        boost::system::error_code ignored;
        direct_fd = -1;
        watch.reset();
        reads = Reads::None;
        close_released();
        if (tls || plain) {
            lowest().shutdown(tcp::socket::shutdown_both, ignored);
            lowest().close(ignored);
        }
    }

    // The connection cannot go on: every waiting caller is to get `err`; the next request reconnects.
    // Strand, `mu` held; the caller answers what it returns once `mu` is released.
    [[nodiscard]] Failed take_broken(const Error& err) {
        ++generation;
        close_transport();
        reply_timer.cancel();
        return take_waiting(err);
    }

    // The same off the strand (on the loop's thread): the strand's socket and timer are shut there,
    // ahead of any reconnect, which the strand runs after it. `mu` held.
    [[nodiscard]] Failed take_broken_off_strand(const Error& err) {
        ++generation;
        direct_fd = -1;
        watch.reset();
        reads = Reads::None;
        asio::post(strand, [self = shared_from_this()] {
            std::lock_guard lock(self->mu);
            self->close_transport();
            self->reply_timer.cancel();
        });
        return take_waiting(err);
    }

    // What a broken connection leaves: the callers to fail, nothing buffered. `mu` held.
    [[nodiscard]] Failed take_waiting(const Error& err) {
        reader = ReplyReader{opts.max_reply_bytes};
        out.clear();
        writing = false;
        timer_due = Clock::time_point::max();
        Failed f{err, std::move(waiting), std::move(connect_waiters)};
        waiting.clear();
        foreign = 0;
        connect_waiters.clear();
        if (state != State::Closed) state = State::Dead;
        return f;
    }

    // The same, taking `mu` itself. Strand.
    void broken(const Error& err) {
        std::unique_lock lock(mu);
        auto failed = take_broken(err);
        lock.unlock();
        failed.answer();
    }

    // When the front caller fails: once the server has sent nothing for its reply time-out since it
    // was sent. A long reply still coming in (a large value, a slow link, a busy machine that reads it
    // late) is not a server that stopped answering, nor is a reply behind it. `mu` held.
    Clock::time_point due(const Waiter& w) const { return std::max(w.deadline, last_heard + w.timeout); }

    // Whether the server's bytes wait in the socket for the strand's read, which runs behind the
    // timer's handler on a machine too busy to have read them yet. Bytes lent to the loop's thread are
    // that thread's to read. Strand, `mu` held.
    bool unread_bytes() {
        if (reads != Reads::Strand || !(tls || plain) || !lowest().is_open()) return false;
        char c;
        return ::recv(lowest().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    // The reply timer waits for the front caller's due time. It is left running while requests come
    // and go (setting a timer costs a system call and its cancellation a handler): when it fires it
    // looks at the front caller then, and waits again for that one's due time, which bytes heard since
    // may have moved on. Only a front due sooner than the running wait sets it again. Strand, `mu` held.
    void arm_timer() {
        if (waiting.empty()) return;
        const Clock::time_point when = due(waiting.front());
        if (timer_due <= when) return;
        timer_due = when;
        reply_timer.expires_at(when);
        reply_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;  // replaced by a sooner wait, or the connection broke
            std::unique_lock lock(self->mu);
            self->timer_due = Clock::time_point::max();
            if (self->waiting.empty()) return;
            const auto now = Clock::now();
            if (self->due(self->waiting.front()) <= now && self->unread_bytes()) self->last_heard = now;
            if (self->due(self->waiting.front()) <= now) {
                auto failed = self->take_broken(make_error("redis_timeout", "the server did not answer in time"));
                lock.unlock();
                failed.answer();
            } else {
                self->arm_timer();
            }
        });
    }

    // Queues the requests and, when the plain socket is idle, writes them from the calling thread at
    // once; the strand is asked only for what that cannot do (connecting, the reply timer, TLS, a write
    // the socket did not take whole). Any thread.
    void submit(std::vector<Command> commands, std::size_t expected, std::chrono::milliseconds timeout,
                ReplySink done) {
        const bool on_loop = opts.loop && opts.loop->is_current();
        std::unique_lock lock(mu);
        if (state == State::Closed) {
            lock.unlock();
            done.set(fail(make_error("redis_closed", "the connection is closed")));
            return;
        }
        for (const auto& c : commands) encode_command(c, out);
        bool strand_work = false;
        if (expected != 0) {
            waiting.push_back(Waiter{expected, !on_loop, {}, Clock::now() + timeout, timeout, std::move(done)});
            strand_work = waiting.size() == 1 && timer_due > due(waiting.front());
            if (!on_loop) {
                ++foreign;
                reclaim();
            }
        }
        loop_last = on_loop;
        if (state == State::Dead) {
            strand_work = true;
        } else if (state == State::Ready && !writing) {
            strand_work = !write_now() || strand_work;
        }
        lock.unlock();
        if (expected == 0) done.set(std::vector<Reply>{});
        if (strand_work) {
            asio::post(strand, [self = shared_from_this()] {
                std::lock_guard guard(self->mu);
                self->arm_timer();
                if (self->state == State::Dead) {
                    self->start_connect();
                } else {
                    self->kick_write();
                }
            });
        }
    }

    // Writes `out` to the plain socket without waiting; false when the strand must write (TLS, or
    // what the socket did not take). `mu` held, Ready, no write running.
    bool write_now() {
        if (direct_fd < 0 || out.empty()) return out.empty();
        const ssize_t n = ::send(direct_fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return false;  // full or failed: the strand's write finds out which
        out.erase(0, static_cast<std::size_t>(n));
        return out.empty();
    }

    // Strand, `mu` held.
    void close_released() {
        if (released_fd < 0) return;
        ::shutdown(released_fd, SHUT_RDWR);
        ::close(released_fd);
        released_fd = -1;
    }

    // Gives the lent socket back to Asio. Strand, `mu` held; false when it broke.
    bool own_socket() {
        if (released_fd < 0) return true;
        boost::system::error_code ec;
        plain->assign(protocol, released_fd, ec);
        if (!ec) {
            released_fd = -1;
            plain->non_blocking(true, ec);  // the writes below must never block the strand
        }
        if (!ec) return true;
        auto failed = take_broken(io_error(opts, ec));
        asio::post(strand, [failed = std::make_shared<Failed>(std::move(failed))] { failed->answer(); });
        return false;
    }

    // Strand, `mu` held.
    void kick_write() {
        if (writing || out.empty() || state != State::Ready) return;
        if (!own_socket()) return;
        // A plain socket takes what it can at once (it is non-blocking): most requests leave here
        // whole, with no handler to run; the rest is written asynchronously.
        std::size_t sent = 0;
        if (plain) {
            boost::system::error_code ec;
            sent = plain->write_some(asio::buffer(out), ec);
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                auto failed = take_broken(io_error(opts, ec));
                // Answered from the strand once `mu` is released.
                asio::post(strand, [failed = std::make_shared<Failed>(std::move(failed))] { failed->answer(); });
                return;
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
            std::unique_lock lock(self->mu);
            if (gen != self->generation) return;
            self->writing = false;
            if (ec) {
                auto failed = self->take_broken(io_error(self->opts, ec));
                lock.unlock();
                return failed.answer();
            }
            self->kick_write();
        };
        if (tls) {
            asio::async_write(*tls, asio::buffer(*buf), asio::bind_executor(strand, std::move(done)));
        } else {
            asio::async_write(*plain, asio::buffer(*buf), asio::bind_executor(strand, std::move(done)));
        }
    }

    // The replies the reader holds, taken for their callers, and the failure that broke the connection.
    struct Taken {
        std::vector<Waiter> answered;
        std::optional<Failed> failed;
        // In request order: the replies before the failure, then the failed. `mu` released.
        void answer() {
            for (auto& w : answered) w.done.set(std::move(w.got));
            if (failed) failed->answer();
        }
    };
    enum class Side { Strand, Loop };

    // Takes every whole reply the reader holds before any is answered: bytes that break the reply
    // format, or a reply nobody asked for, break the connection first, so a caller whose answer came
    // before them never sends its next request on a connection that would hand it what followed. An
    // out-of-band message nobody asked for is dropped. `mu` held, on the side that reads.
    [[nodiscard]] Taken take_replies(Side side) {
        Taken taken;
        const auto broken_here = [&](const Error& e) {
            taken.failed = side == Side::Strand ? take_broken(e) : take_broken_off_strand(e);
        };
        while (true) {
            auto next = reader.next();
            if (!next) {
                broken_here(next.error());
                break;
            }
            if (!*next) break;
            if (waiting.empty()) {
                if ((*next)->kind == Reply::Kind::Push) continue;
                broken_here(make_error("redis_protocol", "protocol error: a reply nobody asked for"));
                break;
            }
            Waiter& front = waiting.front();
            front.got.push_back(std::move(**next));
            if (front.got.size() < front.expected) continue;
            taken.answered.push_back(take_front());
        }
        return taken;
    }

    // `mu` held.
    Waiter take_front() {
        Waiter w = std::move(waiting.front());
        waiting.pop_front();
        if (w.foreign) --foreign;
        return w;
    }

    // The strand's read loop, between replies, lends the socket to the loop when only the loop's thread
    // waits for replies. Strand, `mu` held; true when lent.
    bool lend() {
        if (!opts.loop || direct_fd < 0 || state != State::Ready || !loop_last || foreign != 0 || !reader.idle() ||
            writing)
            return false;
        watch = opts.loop->watch_readable(direct_fd, [weak = weak_from_this(), gen = generation] {
            if (auto self = weak.lock()) self->read_on_loop(gen);
        });
        if (!watch) return false;  // the loop is closed
        // Out of the runtime's poll set, so that its replies do not wake the worker as well.
        boost::system::error_code ec;
        protocol = plain->local_endpoint(ec).protocol();
        if (!ec) released_fd = plain->release(ec);
        if (ec) {
            watch.reset();
            return false;
        }
        reads = Reads::Loop;
        return true;
    }

    // The strand reads again. `mu` held; any thread.
    void reclaim() {
        if (reads != Reads::Loop) return;
        reads = Reads::Strand;
        watch.reset();
        asio::post(strand, [self = shared_from_this(), gen = generation] {
            std::unique_lock lock(self->mu);
            if (gen != self->generation || !self->own_socket()) return;
            lock.unlock();
            asio::co_spawn(self->strand, read_loop(self, gen), asio::detached);
        });
    }

    // The loop's thread: the socket is readable. Reads what is there without waiting and answers the
    // replies; anything else (the server's end or an error, a reply nobody asked for, bad input, a large
    // reply under way) goes back to the strand, which reads it again from the reader or the socket.
    void read_on_loop(std::uint64_t gen);

    // Strand, `mu` held.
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
