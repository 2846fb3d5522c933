#include "core/src/redis/client.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <mutex>

#include "core/src/ctx/spawn.hpp"
#include "core/src/redis/routing.hpp"

namespace velorn::core::redis {

namespace asio = boost::asio;

struct Client::Shared {
    ctx::RuntimeHandle rt;
    std::shared_ptr<Connection> single;
    std::shared_ptr<Cluster> cluster;

    std::mutex mutex;  // guards the two below
    bool closed = false;
    std::vector<std::weak_ptr<Connection>> alone;  // connections of requests running on their own

    // Keeps `conn` to be closed with the client; false (and `conn` closed) when the client already is.
    bool hold(const std::shared_ptr<Connection>& conn) {
        std::lock_guard lock(mutex);
        if (closed) {
            conn->close();
            return false;
        }
        std::erase_if(alone, [](const auto& w) { return w.expired(); });
        alone.push_back(conn);
        return true;
    }
};

namespace {

Error join_error(const ctx::JoinError& e) {
    Error out{"redis_closed", {}, {}, 0};
    out.user_text = e.what;
    return out;
}

template <class T>
asio::awaitable<Result<T>> await(Pending<T> p) {
    auto joined = co_await ctx::async_join(std::move(p));
    if (!joined) co_return fail(join_error(joined.error()));
    co_return std::move(*joined);
}

Result<Reply> checked(Reply r) {
    if (const Reply* e = r.find_error()) return fail(server_error(*e));
    return r;
}

Error closed_error() {
    Error out{"redis_closed", {}, {}, 0};
    out.user_text = "the connection is closed";
    return out;
}

// Opens a connection for one request, waits for its answer under the longer time-out, closes it.
asio::awaitable<Result<Reply>> run_alone(std::shared_ptr<Client::Shared> shared, ConnectOptions options,
                                         Command command) {
    options.connect_timeout = std::min(options.connect_timeout, options.own_connection_timeout);
    options.loop.reset();  // its few replies are read on the runtime
    auto conn = co_await await(Connection::open(options, shared->rt));
    if (!conn) co_return fail(conn.error());
    if (!shared->hold(*conn)) co_return fail(closed_error());
    const std::size_t expected = replies_expected(command);
    std::vector<Command> one;
    one.push_back(std::move(command));
    auto replies = co_await await((*conn)->exchange(std::move(one), expected, options.own_connection_timeout));
    if (!replies) co_return fail(replies.error());
    if (replies->empty()) co_return Reply::nil();
    co_return checked(std::move(replies->front()));
}

std::shared_ptr<Client::Shared> shared_state(ctx::RuntimeHandle rt, std::shared_ptr<Connection> single,
                                             std::shared_ptr<Cluster> cluster) {
    auto s = std::make_shared<Client::Shared>();
    s->rt = std::move(rt);
    s->single = std::move(single);
    s->cluster = std::move(cluster);
    return s;
}

}  // namespace

Pending<Client> Client::connect_single(ConnectOptions options, ctx::RuntimeHandle rt) {
    auto task = [](ConnectOptions o, ctx::RuntimeHandle r) -> asio::awaitable<Result<Client>> {
        auto conn = co_await await(Connection::open(std::move(o), r));
        if (!conn) co_return fail(conn.error());
        co_return Client(shared_state(r, *conn, nullptr));
    };
    return ctx::spawn_on(rt, task(std::move(options), rt));
}

Pending<Client> Client::connect_cluster(std::vector<NodeAddress> seeds, ConnectOptions base, ctx::RuntimeHandle rt) {
    base.loop.reset();  // redirects and the slot map are the runtime's work
    auto task = [](std::vector<NodeAddress> s, ConnectOptions o, ctx::RuntimeHandle r) -> asio::awaitable<Result<Client>> {
        auto cluster = co_await await(Cluster::open(std::move(s), std::move(o), r));
        if (!cluster) co_return fail(cluster.error());
        co_return Client(shared_state(r, nullptr, *cluster));
    };
    return ctx::spawn_on(rt, task(std::move(seeds), std::move(base), rt));
}

Client::Kind Client::kind() const { return m_shared->cluster ? Kind::Cluster : Kind::Single; }

Pending<Reply> Client::query(Command command) const {
    auto task = [](std::shared_ptr<Shared> s, Command c) -> asio::awaitable<Result<Reply>> {
        if (needs_own_connection(c)) {
            ConnectOptions o = s->cluster ? s->cluster->options_for(c) : s->single->options();
            co_return co_await run_alone(s, std::move(o), std::move(c));
        }
        if (s->cluster) {
            auto r = co_await await(s->cluster->exchange(std::move(c)));
            if (!r) co_return fail(r.error());
            co_return checked(std::move(*r));
        }
        co_return co_await await(s->single->query(std::move(c)));
    };
    if (!m_shared->cluster && !needs_own_connection(command)) return m_shared->single->query(std::move(command));
    return ctx::spawn_on(m_shared->rt, task(m_shared, std::move(command)));
}

Pending<std::shared_ptr<Reply>> Client::query_owned(Command command) const {
    if (!m_shared->cluster && !needs_own_connection(command)) return m_shared->single->query_owned(std::move(command));
    auto task = [](Client self, Command c) -> asio::awaitable<Result<std::shared_ptr<Reply>>> {
        auto r = co_await await(self.query(std::move(c)));
        if (!r) co_return fail(r.error());
        co_return std::make_shared<Reply>(std::move(*r));
    };
    return ctx::spawn_on(m_shared->rt, task(*this, std::move(command)));
}

Pending<std::vector<Reply>> Client::pipeline(std::vector<Command> commands) const {
    if (!m_shared->cluster) return m_shared->single->pipeline(std::move(commands));
    auto task = [](Client self, std::vector<Command> cs) -> asio::awaitable<Result<std::vector<Reply>>> {
        std::vector<Reply> out;
        for (auto& c : cs) {
            auto r = co_await await(self.query(std::move(c)));
            if (!r) co_return fail(r.error());
            out.push_back(std::move(*r));
        }
        co_return out;
    };
    return ctx::spawn_on(m_shared->rt, task(*this, std::move(commands)));
}

Pending<std::vector<Client>> Client::primaries() const {
    if (!m_shared->cluster) return ctx::Pending<Result<std::vector<Client>>>::ready(std::vector<Client>{*this});
    auto task = [](std::shared_ptr<Shared> s) -> asio::awaitable<Result<std::vector<Client>>> {
        auto conns = co_await await(s->cluster->primaries());
        if (!conns) co_return fail(conns.error());
        std::vector<Client> out;
        for (auto& c : *conns) out.push_back(Client(shared_state(s->rt, c, nullptr)));
        co_return out;
    };
    return ctx::spawn_on(m_shared->rt, task(m_shared));
}

void Client::close(std::shared_ptr<const void> until_answered) const {
    if (!m_shared) return;
    std::vector<std::weak_ptr<Connection>> alone;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
        alone.swap(m_shared->alone);
    }
    if (m_shared->single) m_shared->single->close(until_answered);
    if (m_shared->cluster) m_shared->cluster->close(until_answered);
    for (auto& w : alone) {
        if (auto conn = w.lock()) conn->close(until_answered);
    }
}

}  // namespace velorn::core::redis
