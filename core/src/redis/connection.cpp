// The shared connection: one strand owns the socket, the queue of bytes to write and the queue of
// callers waiting for replies. Connecting runs as a coroutine on that strand; writes and the reply
// timer are plain handlers.

#include "core/src/redis/connection.hpp"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <fmt/format.h>

#include "core/src/net/trust.hpp"

namespace velorn::core::redis {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

Error make_error(std::string code, std::string text) {
    Error e{std::move(code), {}, {}, 0};
    e.user_text = std::move(text);
    return e;
}

Error io_error(const ConnectOptions& o, const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return make_error("redis_io", "connection closed by the server");
    if (ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated) {
        return make_error("redis_tls", fmt::format("TLS error with {}:{}: {}", o.host, o.port, ec.message()));
    }
    return make_error("redis_io", fmt::format("{}:{}: {}", o.host, o.port, ec.message()));
}

std::string host_for_socket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

Error server_error(const Reply& r) { return make_error("redis_server", r.str); }

struct Connection::Impl : std::enable_shared_from_this<Impl> {
    enum class State { Dead, Connecting, Ready, Closed };

    struct Waiter {
        std::size_t expected = 0;
        std::vector<Reply> got;
        Clock::time_point deadline;
        ctx::Completer<Result<std::vector<Reply>>> done;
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
        auto failed = std::move(waiting);
        waiting.clear();
        auto connecting = std::move(connect_waiters);
        connect_waiters.clear();
        if (state != State::Closed) state = State::Dead;
        for (auto& w : failed) w.done.set(fail(err));
        for (auto& c : connecting) c.set(fail(err));
    }

    void arm_timer() {
        if (waiting.empty()) {
            reply_timer.cancel();
            return;
        }
        reply_timer.expires_at(waiting.front().deadline);
        // Only deadlines decide: a wait that fired just before a reconnection still finds the front's.
        reply_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->waiting.empty()) return;
            if (self->waiting.front().deadline <= Clock::now()) {
                self->broken(make_error("redis_timeout", "the server did not answer in time"));
            } else {
                self->arm_timer();
            }
        });
    }

    void submit(std::vector<Command> commands, std::size_t expected, std::chrono::milliseconds timeout,
                ctx::Completer<Result<std::vector<Reply>>> done) {
        if (state == State::Closed) {
            done.set(fail(make_error("redis_closed", "the connection is closed")));
            return;
        }
        for (const auto& c : commands) encode_command(c, out);
        if (expected == 0) {
            done.set(std::vector<Reply>{});
        } else {
            const bool first = waiting.empty();
            waiting.push_back(Waiter{expected, {}, Clock::now() + timeout, std::move(done)});
            if (first) arm_timer();
        }
        if (state == State::Dead) {
            start_connect();
        } else if (state == State::Ready) {
            kick_write();
        }
    }

    void kick_write() {
        if (writing || out.empty() || state != State::Ready) return;
        writing = true;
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

    template <class Stream>
    static asio::awaitable<std::size_t> read_some(Stream& s, std::array<char, 65536>& buf,
                                                  boost::system::error_code& ec) {
        co_return co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    }

    // Resolves, connects, shakes hands, logs in and selects the database under the connect time-out.
    static asio::awaitable<void> connect_task(std::shared_ptr<Impl> self, std::uint64_t gen) {
        auto& o = self->opts;
        auto finished = std::make_shared<bool>(false);
        auto timed_out = std::make_shared<bool>(false);
        asio::steady_timer deadline(self->strand);
        deadline.expires_after(o.connect_timeout);
        tcp::resolver resolver(self->strand);
        deadline.async_wait([self, gen, finished, timed_out, &resolver](boost::system::error_code ec) {
            if (ec || *finished || gen != self->generation) return;
            *timed_out = true;
            resolver.cancel();
            self->close_transport();
        });
        auto failed = [&](Error e) {
            *finished = true;
            deadline.cancel();
            if (gen != self->generation) return;
            if (*timed_out) e = make_error("redis_timeout", fmt::format("connecting to {}:{} timed out", o.host, o.port));
            self->broken(e);
        };

        boost::system::error_code ec;
        const std::string host = host_for_socket(o.host);
        auto endpoints = co_await resolver.async_resolve(host, std::to_string(o.port),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        if (gen != self->generation) co_return;
        if (ec) co_return failed(io_error(o, ec));

        self->tls.reset();
        self->plain.reset();
        if (o.tls == Tls::Off) {
            self->plain = std::make_unique<tcp::socket>(self->strand);
        } else {
            self->tls_ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
            if (o.tls == Tls::Verified) {
                if (auto r = net::configure_client_ctx(self->tls_ctx->native_handle(), o.extra_ca.get()); !r) {
                    co_return failed(make_error("redis_tls", r.error().text()));
                }
            } else {
                self->tls_ctx->set_verify_mode(ssl::verify_none);
            }
            self->tls = std::make_unique<ssl::stream<tcp::socket>>(self->strand, *self->tls_ctx);
            if (o.tls == Tls::Verified) {
                self->tls->set_verify_mode(ssl::verify_peer);
                self->tls->set_verify_callback(ssl::host_name_verification(host));
            }
            boost::system::error_code addr_ec;
            asio::ip::make_address(host, addr_ec);
            if (addr_ec) SSL_set_tlsext_host_name(self->tls->native_handle(), host.c_str());
        }
        co_await asio::async_connect(self->lowest(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (gen != self->generation) co_return;
        if (ec) co_return failed(io_error(o, ec));
        self->lowest().set_option(tcp::no_delay(true), ec);
        if (self->tls) {
            co_await self->tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
            if (gen != self->generation) co_return;
            if (ec) co_return failed(io_error(o, ec));
        }

        // Log-in and database: answered before any caller's request is written.
        std::vector<Command> hello;
        if (o.password) {
            if (o.username) {
                hello.push_back({"AUTH", *o.username, *o.password});
            } else {
                hello.push_back({"AUTH", *o.password});
            }
        }
        if (o.db != 0) hello.push_back({"SELECT", std::to_string(o.db)});
        if (!hello.empty()) {
            std::string bytes;
            for (const auto& c : hello) encode_command(c, bytes);
            if (self->tls) {
                co_await asio::async_write(*self->tls, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            } else {
                co_await asio::async_write(*self->plain, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
            }
            if (gen != self->generation) co_return;
            if (ec) co_return failed(io_error(o, ec));
            std::array<char, 65536> buf;
            std::size_t answered = 0;
            while (answered < hello.size()) {
                auto next = self->reader.next();
                if (!next) co_return failed(next.error());
                if (*next) {
                    if ((*next)->is_error()) co_return failed(server_error(**next));
                    ++answered;
                    continue;
                }
                const std::size_t n =
                    self->tls ? co_await read_some(*self->tls, buf, ec) : co_await read_some(*self->plain, buf, ec);
                if (gen != self->generation) co_return;
                if (ec) co_return failed(io_error(o, ec));
                self->reader.feed(std::string_view(buf.data(), n));
            }
        }

        *finished = true;
        deadline.cancel();
        self->state = State::Ready;
        auto connected = std::move(self->connect_waiters);
        self->connect_waiters.clear();
        for (auto& c : connected) c.set();
        asio::co_spawn(self->strand, read_loop(self, gen), asio::detached);
        self->kick_write();
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self, std::uint64_t gen) {
        std::array<char, 65536> buf;
        boost::system::error_code ec;
        while (gen == self->generation) {
            // Replies already buffered (after the log-in) come first.
            while (true) {
                auto next = self->reader.next();
                if (!next) co_return self->broken(next.error());
                if (!*next) break;
                self->deliver(std::move(**next));
                if (gen != self->generation) co_return;
            }
            const std::size_t n =
                self->tls ? co_await read_some(*self->tls, buf, ec) : co_await read_some(*self->plain, buf, ec);
            if (gen != self->generation) co_return;
            if (ec) co_return self->broken(io_error(self->opts, ec));
            self->reader.feed(std::string_view(buf.data(), n));
        }
    }
};

Pending<std::shared_ptr<Connection>> Connection::open(ConnectOptions options, ctx::RuntimeHandle rt) {
    auto impl = std::make_shared<Impl>(std::move(options), rt.io());
    ctx::Completer<Result<>> connected;
    auto waiting = connected.pending();
    asio::post(impl->strand, [impl, c = std::move(connected)]() mutable {
        impl->connect_waiters.push_back(std::move(c));
        if (impl->state == Impl::State::Dead) impl->start_connect();
    });
    ctx::Completer<Result<std::shared_ptr<Connection>>> done;
    auto answer = done.pending();
    waiting.on_ready([impl, done = std::make_shared<decltype(done)>(std::move(done))](const ctx::Joined<Result<>>& r) {
        if (!r) return done->set(fail(make_error("redis_closed", r.error().what)));
        if (!*r) return done->set(fail(r->error()));
        done->set(std::shared_ptr<Connection>(new Connection(impl)));
    });
    return answer;
}

Connection::Connection(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Connection::~Connection() {
    asio::post(m_impl->strand, [impl = m_impl] {
        impl->state = Impl::State::Closed;
        impl->broken(make_error("redis_closed", "the connection is closed"));
    });
}

const ConnectOptions& Connection::options() const { return m_impl->opts; }

Pending<std::vector<Reply>> Connection::exchange(std::vector<Command> commands, std::size_t expected,
                                                 std::optional<std::chrono::milliseconds> timeout) {
    ctx::Completer<Result<std::vector<Reply>>> done;
    auto answer = done.pending();
    const auto limit = timeout.value_or(m_impl->opts.reply_timeout);
    asio::post(m_impl->strand, [impl = m_impl, commands = std::move(commands), expected, limit,
                                done = std::move(done)]() mutable {
        impl->submit(std::move(commands), expected, limit, std::move(done));
    });
    return answer;
}

Pending<std::vector<Reply>> Connection::pipeline(std::vector<Command> commands) {
    const auto n = commands.size();
    ctx::Completer<Result<std::vector<Reply>>> done;
    auto answer = done.pending();
    exchange(std::move(commands), n).on_ready(
        [done = std::make_shared<decltype(done)>(std::move(done))](const ctx::Joined<Result<std::vector<Reply>>>& r) {
            if (!r) return done->set(fail(make_error("redis_closed", r.error().what)));
            if (!*r) return done->set(fail(r->error()));
            for (const auto& reply : **r) {
                if (const Reply* e = reply.find_error()) return done->set(fail(server_error(*e)));
            }
            done->set(**r);
        });
    return answer;
}

Pending<Reply> Connection::query(Command command) {
    ctx::Completer<Result<Reply>> done;
    auto answer = done.pending();
    std::vector<Command> one;
    one.push_back(std::move(command));
    exchange(std::move(one), 1).on_ready(
        [done = std::make_shared<decltype(done)>(std::move(done))](const ctx::Joined<Result<std::vector<Reply>>>& r) {
            if (!r) return done->set(fail(make_error("redis_closed", r.error().what)));
            if (!*r) return done->set(fail(r->error()));
            const Reply& reply = (**r).front();
            if (const Reply* e = reply.find_error()) return done->set(fail(server_error(*e)));
            done->set(reply);
        });
    return answer;
}

}  // namespace velorn::core::redis
