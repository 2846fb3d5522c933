// The cluster's slot map and redirects. State sits behind one mutex held only for map lookups and
// updates; every network wait runs outside it, as a coroutine on the runtime.

#include "core/src/redis/cluster.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <array>
#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

#include "core/src/ctx/spawn.hpp"
#include "core/src/redis/routing.hpp"

namespace velorn::core::redis {

namespace asio = boost::asio;

namespace {

constexpr int k_max_redirects = 5;

Error closed_error() {
    Error e{"redis_closed", {}, {}, 0};
    e.user_text = "the connection is closed";
    return e;
}

Error cluster_error(std::string text) {
    Error e{"redis_cluster", {}, {}, 0};
    e.user_text = std::move(text);
    return e;
}

template <class T>
asio::awaitable<Result<T>> await_cluster(Pending<T> p) {
    auto joined = co_await ctx::async_join(std::move(p));
    if (!joined) co_return fail(cluster_error(joined.error().what));
    co_return std::move(*joined);
}

// The addresses the seeds' names stand for: without TLS, the password goes to these only, so a node
// list or redirect cannot send it in clear to another host.
asio::awaitable<std::vector<std::string>> seed_addresses(const std::vector<NodeAddress>& seeds) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    std::vector<std::string> out;
    for (const auto& seed : seeds) {
        boost::system::error_code ec;
        std::string host = seed.host;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        auto found = co_await resolver.async_resolve(host, std::to_string(seed.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) continue;
        for (const auto& entry : found) out.push_back(entry.endpoint().address().to_string());
    }
    co_return out;
}

}  // namespace

std::optional<NodeAddress> parse_node_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535) return std::nullopt;
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A name or an address; empty means the node that answered (in a redirect).
    for (unsigned char c : host) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return std::nullopt;
    }
    return NodeAddress{std::move(host), static_cast<std::uint16_t>(port)};
}

struct Cluster::State : std::enable_shared_from_this<State> {
    ConnectOptions base;
    ctx::RuntimeHandle rt;
    std::vector<NodeAddress> seeds;

    mutable std::mutex mutex;  // guards the five below
    bool closed = false;
    std::vector<NodeAddress> primaries;                      // in slot-map order
    std::vector<NodeAddress> announced;                      // every node of the slot map, replicas too
    std::array<std::int16_t, k_slot_count> slots{};          // index into primaries, -1 when unserved
    std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<Connection>> connections;

    ConnectOptions options_of(const NodeAddress& a) const {
        ConnectOptions o = base;
        o.host = a.host;
        o.port = a.port;
        return o;
    }

    std::optional<NodeAddress> node_for(const Command& c) const {
        std::lock_guard lock(mutex);
        if (primaries.empty()) return std::nullopt;
        if (auto key = routing_key(c)) {
            const auto i = slots[key_slot(*key)];
            if (i >= 0) return primaries[static_cast<std::size_t>(i)];
        }
        return primaries.front();
    }

    asio::awaitable<Result<std::shared_ptr<Connection>>> connection(NodeAddress a) {
        {
            std::lock_guard lock(mutex);
            if (closed) co_return fail(closed_error());
            auto it = connections.find({a.host, a.port});
            if (it != connections.end()) co_return it->second;
        }
        auto made = co_await await_cluster(Connection::open(options_of(a), rt));
        if (!made) co_return fail(made.error());
        std::lock_guard lock(mutex);
        if (closed) {
            (*made)->close();
            co_return fail(closed_error());
        }
        auto [it, added] = connections.emplace(std::pair{a.host, a.port}, *made);
        co_return it->second;  // a racing opening that won is used instead
    }

    // Reads CLUSTER SLOTS from a known primary or a seed, first one that answers.
    asio::awaitable<Result<>> refresh() {
        std::vector<NodeAddress> ask;
        {
            std::lock_guard lock(mutex);
            ask = primaries;
        }
        ask.insert(ask.end(), seeds.begin(), seeds.end());
        Error last = cluster_error("no cluster node to ask");
        for (const auto& node : ask) {
            auto conn = co_await connection(node);
            if (!conn) {
                last = conn.error();
                continue;
            }
            Command slots_request{"CLUSTER", "SLOTS"};
            auto reply = co_await await_cluster((*conn)->query(std::move(slots_request)));
            if (!reply) {
                last = reply.error();
                continue;
            }
            auto applied = apply_slots(*reply, node);
            if (!applied) {
                last = applied.error();
                continue;
            }
            co_return Result<>{};
        }
        co_return fail(last);
    }

    Result<> apply_slots(const Reply& r, const NodeAddress& asked) {
        // Each slot is in one range at most: more ranges than slots is no map, and each would cost a pass
        // over the slots it names.
        if (r.kind != Reply::Kind::Array || r.elems.size() > k_slot_count)
            return fail(cluster_error("unexpected CLUSTER SLOTS answer"));
        std::vector<NodeAddress> found;
        std::vector<NodeAddress> nodes;
        std::array<std::int16_t, k_slot_count> map{};
        map.fill(-1);
        for (const auto& range : r.elems) {
            if (range.kind != Reply::Kind::Array || range.elems.size() < 3) continue;
            const auto& lo = range.elems[0];
            const auto& hi = range.elems[1];
            const auto& primary = range.elems[2];
            if (lo.kind != Reply::Kind::Integer || hi.kind != Reply::Kind::Integer) continue;
            if (primary.kind != Reply::Kind::Array || primary.elems.size() < 2) continue;
            if (primary.elems[1].kind != Reply::Kind::Integer) continue;
            NodeAddress a{primary.elems[0].str, static_cast<std::uint16_t>(primary.elems[1].integer)};
            if (a.host.empty() || a.host == "?") a.host = asked.host;  // the node we asked
            if (primary.elems[1].integer <= 0 || primary.elems[1].integer > 65535) continue;
            if (lo.integer < 0 || hi.integer >= k_slot_count || lo.integer > hi.integer) continue;
            auto pos = std::find(found.begin(), found.end(), a);
            if (pos == found.end()) {
                if (found.size() >= 32000) continue;
                found.push_back(a);
                pos = found.end() - 1;
            }
            for (auto s = lo.integer; s <= hi.integer; ++s) map[static_cast<std::size_t>(s)] = static_cast<std::int16_t>(pos - found.begin());
            // The range's replicas, after its primary, are nodes of the cluster too.
            for (std::size_t n = 2; n < range.elems.size(); ++n) {
                const auto& node = range.elems[n];
                if (node.kind != Reply::Kind::Array || node.elems.size() < 2) continue;
                if (node.elems[1].kind != Reply::Kind::Integer) continue;
                if (node.elems[1].integer <= 0 || node.elems[1].integer > 65535) continue;
                NodeAddress b{node.elems[0].str, static_cast<std::uint16_t>(node.elems[1].integer)};
                if (b.host.empty() || b.host == "?") b.host = asked.host;
                if (nodes.size() < 64000 && std::find(nodes.begin(), nodes.end(), b) == nodes.end())
                    nodes.push_back(std::move(b));
            }
        }
        if (found.empty()) return fail(cluster_error("the cluster serves no slots"));
        std::lock_guard lock(mutex);
        primaries = std::move(found);
        announced = std::move(nodes);
        slots = map;
        return {};
    }

    // Whether the slot map names `a`: a redirect is followed only to a node of the cluster.
    bool is_announced(const NodeAddress& a) const {
        std::lock_guard lock(mutex);
        return std::find(primaries.begin(), primaries.end(), a) != primaries.end() ||
               std::find(announced.begin(), announced.end(), a) != announced.end();
    }

    asio::awaitable<Result<Reply>> exchange(Command command) {
        auto target = node_for(command);
        if (!target) co_return fail(cluster_error("the cluster serves no slots"));
        bool asking = false;
        for (int hop = 0;; ++hop) {
            auto conn = co_await connection(*target);
            if (!conn) co_return fail(conn.error());
            std::vector<Command> batch;
            if (asking) batch.push_back(Command{std::string("ASKING")});
            batch.push_back(command);
            const auto n = batch.size();
            auto replies = co_await await_cluster((*conn)->exchange(std::move(batch), n));
            if (!replies) co_return fail(replies.error());
            Reply reply = std::move(replies->back());
            if (!reply.is_error() || hop >= k_max_redirects) co_return reply;
            const std::string_view text = reply.str;
            const bool moved = text.starts_with("MOVED ");
            if (!moved && !text.starts_with("ASK ")) co_return reply;
            const auto space = text.rfind(' ');
            auto where = parse_node_address(text.substr(space + 1));
            if (!where) co_return reply;
            if (where->host.empty()) where->host = target->host;
            // The map is read again for a MOVED, and for an ASK to a node it does not name yet. A node it
            // still does not name is no node of the cluster: a server's redirect reaches no other host or
            // port, and the request is never sent there.
            if (moved || !is_announced(*where)) (void)co_await refresh();
            if (!is_announced(*where))
                co_return fail(cluster_error(fmt::format("the cluster redirects to {}:{}, which its slot map does not name",
                                                         where->host, where->port)));
            target = *where;
            asking = !moved;
        }
    }
};

Cluster::Cluster(std::shared_ptr<State> state) : m_state(std::move(state)) {}
Cluster::~Cluster() = default;

Pending<std::shared_ptr<Cluster>> Cluster::open(std::vector<NodeAddress> seeds, ConnectOptions base,
                                                ctx::RuntimeHandle rt) {
    auto state = std::make_shared<State>();
    state->base = std::move(base);
    state->rt = rt;
    state->seeds = std::move(seeds);
    state->slots.fill(-1);
    auto task = [](std::shared_ptr<State> s) -> asio::awaitable<Result<std::shared_ptr<Cluster>>> {
        if (s->base.tls == Tls::Off && s->base.password) s->base.clear_login_peers = co_await seed_addresses(s->seeds);
        auto refreshed = co_await s->refresh();
        if (!refreshed) co_return fail(refreshed.error());
        co_return std::shared_ptr<Cluster>(new Cluster(s));
    };
    return ctx::spawn_on(rt, task(std::move(state)));
}

Pending<Reply> Cluster::exchange(Command command) {
    auto task = [](std::shared_ptr<State> s, Command c) -> asio::awaitable<Result<Reply>> {
        co_return co_await s->exchange(std::move(c));
    };
    return ctx::spawn_on(m_state->rt, task(m_state, std::move(command)));
}

Pending<std::vector<std::shared_ptr<Connection>>> Cluster::primaries() {
    auto task = [](std::shared_ptr<State> s) -> asio::awaitable<Result<std::vector<std::shared_ptr<Connection>>>> {
        auto refreshed = co_await s->refresh();
        if (!refreshed) co_return fail(refreshed.error());
        std::vector<NodeAddress> nodes;
        {
            std::lock_guard lock(s->mutex);
            nodes = s->primaries;
        }
        std::vector<std::shared_ptr<Connection>> out;
        for (const auto& n : nodes) {
            auto conn = co_await s->connection(n);
            if (!conn) co_return fail(conn.error());
            out.push_back(*conn);
        }
        co_return out;
    };
    return ctx::spawn_on(m_state->rt, task(m_state));
}

void Cluster::close(std::shared_ptr<const void> until_answered) {
    std::map<std::pair<std::string, std::uint16_t>, std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        open.swap(m_state->connections);
    }
    for (auto& [address, conn] : open) conn->close(until_answered);
}

ConnectOptions Cluster::options_for(const Command& command) const {
    auto node = m_state->node_for(command);
    return node ? m_state->options_of(*node) : m_state->base;
}

}  // namespace velorn::core::redis
