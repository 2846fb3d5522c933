// The shared connection: requests are queued and written by the caller's thread (connection_impl.hpp);
// the strand's writes and the reply timer are plain handlers there; connecting and reading are
// coroutines in connection_open.cpp.

#include "core/src/redis/connection.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "core/src/redis/connection_impl.hpp"

namespace velorn::core::redis {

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


Error server_error(const Reply& r) { return make_error("redis_server", r.str); }

void Connection::Impl::read_on_loop(std::uint64_t gen) {
    // At most this much is read on the loop's thread before a reply under way goes to the strand.
    constexpr std::size_t k_loop_limit = 64 * 1024;
    Taken taken;
    bool arm = false;
    {
        std::lock_guard lock(mu);
        if (gen != generation || reads != Reads::Loop) return;
        if (!opts.loop->is_current()) return reclaim();  // the loop closed: the strand reads
        bool back = false;
        char buf[16384];
        while (true) {
            const ssize_t n = ::recv(direct_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                last_heard = Clock::now();
                reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                if (static_cast<std::size_t>(n) < sizeof buf || reader.buffered() >= k_loop_limit) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The server's end or a failure: the strand's read finds out which.
            back = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        taken = take_replies(Side::Loop);
        if (!taken.failed) {
            if (back || reader.buffered() >= k_loop_limit) reclaim();
            // The reply timer is the strand's: it is asked only when the new front is due sooner.
            arm = !taken.answered.empty() && !waiting.empty() && timer_due > due(waiting.front());
        }
    }
    if (arm) {
        asio::post(strand, [self = shared_from_this()] {
            std::lock_guard guard(self->mu);
            self->arm_timer();
        });
    }
    taken.answer();
}

Pending<std::shared_ptr<Connection>> Connection::open(ConnectOptions options, ctx::RuntimeHandle rt) {
    auto impl = std::make_shared<Impl>(std::move(options), rt.io());
    ctx::Completer<Result<>> connected;
    auto waiting = connected.pending();
    asio::post(impl->strand, [impl, c = std::move(connected)]() mutable {
        std::lock_guard lock(impl->mu);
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

namespace {

// The one reply of a single request, or its failure (an error reply at any depth included).
Result<Reply> only_reply(Result<std::vector<Reply>> r) {
    if (!r) return fail(std::move(r).error());
    Reply& reply = r->front();
    if (const Reply* e = reply.find_error()) return fail(server_error(*e));
    return std::move(reply);
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Connection::~Connection() { close(); }

void Connection::close(std::shared_ptr<const void> until_answered) {
    asio::post(m_impl->strand, [impl = m_impl, held = std::move(until_answered)] {
        std::unique_lock lock(impl->mu);
        if (impl->state == Impl::State::Closed) return;
        impl->state = Impl::State::Closed;
        auto failed = impl->take_broken(make_error("redis_closed", "the connection is closed"));
        lock.unlock();
        failed.answer();
    });
}

const ConnectOptions& Connection::options() const { return m_impl->opts; }

Pending<std::vector<Reply>> Connection::exchange(std::vector<Command> commands, std::size_t expected,
                                                 std::optional<std::chrono::milliseconds> timeout) {
    ctx::Completer<Result<std::vector<Reply>>> done;
    auto answer = done.pending();
    send(std::move(commands), expected, timeout,
         [done = std::move(done)](Result<std::vector<Reply>> r) mutable {
             done.set(std::move(r));
         });
    return answer;
}

void Connection::send(std::vector<Command> commands, std::size_t expected,
                      std::optional<std::chrono::milliseconds> timeout,
                      std::move_only_function<void(Result<std::vector<Reply>>)> answer) {
    // Written from this thread when the socket is idle (see Impl::submit).
    m_impl->submit(std::move(commands), expected, timeout.value_or(m_impl->opts.reply_timeout),
                   ReplySink(std::move(answer)));
}

Pending<std::vector<Reply>> Connection::pipeline(std::vector<Command> commands) {
    const auto n = commands.size();
    ctx::Completer<Result<std::vector<Reply>>> done;
    auto answer = done.pending();
    // The replies are moved to the caller, never copied.
    send(std::move(commands), n, std::nullopt,
         [done = std::move(done)](Result<std::vector<Reply>> r) mutable {
             if (!r) return done.set(fail(std::move(r).error()));
             for (const auto& reply : *r) {
                 if (const Reply* e = reply.find_error()) return done.set(fail(server_error(*e)));
             }
             done.set(std::move(*r));
         });
    return answer;
}

Pending<Reply> Connection::query(Command command) {
    ctx::Completer<Result<Reply>> done;
    auto answer = done.pending();
    std::vector<Command> one;
    one.push_back(std::move(command));
    send(std::move(one), 1, std::nullopt,
         [done = std::move(done)](Result<std::vector<Reply>> r) mutable {
             done.set(only_reply(std::move(r)));
         });
    return answer;
}

Pending<std::shared_ptr<Reply>> Connection::query_owned(Command command) {
    ctx::Completer<Result<std::shared_ptr<Reply>>> done;
    auto answer = done.pending();
    std::vector<Command> one;
    one.push_back(std::move(command));
    send(std::move(one), 1, std::nullopt,
         [done = std::move(done)](Result<std::vector<Reply>> r) mutable {
             auto reply = only_reply(std::move(r));
             if (!reply) return done.set(fail(std::move(reply).error()));
             done.set(std::make_shared<Reply>(std::move(*reply)));
         });
    return answer;
}

}  // namespace velorn::core::redis
