#include "app/src/redis/sessions.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <condition_variable>

#include "core/src/base/multimap_erase.hpp"
#include "core/src/base/utf8.hpp"
#include <fmt/format.h>

#include "core/src/ctx/spawn.hpp"

namespace velorn::app::redis {

namespace cr = core::redis;

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Error text_error(std::string text) {
    Error e{"redis", {}, {}, 0};
    e.user_text = std::move(text);
    return e;
}

template <class T>
boost::asio::awaitable<Result<T>> await_session(cr::Pending<T> p) {
    auto joined = co_await core::ctx::async_join(std::move(p));
    if (!joined) co_return fail(text_error(joined.error().what));
    co_return std::move(*joined);
}

// The reply of query_owned, its one waiter's own: moved out, not copied.
Result<cr::Reply> owned_reply(core::ctx::Joined<Result<std::shared_ptr<cr::Reply>>>&& joined) {
    if (!joined) return fail(text_error(joined.error().what));
    if (!*joined) return fail(std::move(*joined).error());
    return std::move(***joined);
}

std::string strip_prefixes(std::string_view s) {
    while (s.starts_with("rediss://")) s.remove_prefix(9);
    while (s.starts_with("redis://")) s.remove_prefix(8);
    return std::string(s);
}

}  // namespace

std::string normalise_host(std::string_view host, bool& tls_scheme) {
    host = trim_unicode_space(host);
    tls_scheme = host.starts_with("rediss://");
    std::string out = strip_prefixes(host);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

bool is_loopback_host(std::string_view host) {
    host = trim_unicode_space(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (lower_ascii(host) == "localhost") return true;
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return false;
    if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
    return addr.to_v6() == boost::asio::ip::address_v6::loopback();
}

Tls redis_tls_mode(const std::optional<std::string>& tls, bool tls_scheme, std::string_view host) {
    if (tls) {
        const std::string word = lower_ascii(trim_unicode_space(*tls));
        if (word == "off" || word == "disable" || word == "disabled") return Tls::Off;
        if (word == "require" || word == "required" || word == "insecure") return Tls::Unverified;
        if (word == "verify" || word == "verify-full" || word == "verify_full") return Tls::Verified;
    }
    if (tls_scheme) return Tls::Verified;
    return is_loopback_host(host) ? Tls::Off : Tls::Verified;
}

std::vector<std::string> cluster_node_urls(std::string_view scheme, std::string_view host, std::uint16_t port,
                                           const std::vector<std::string>& nodes) {
    std::vector<std::string> urls;
    urls.push_back(fmt::format("{}://{}:{}", scheme, host, port));
    for (const auto& node : nodes) {
        const std::string entry = strip_prefixes(trim_unicode_space(node));
        if (entry.empty()) continue;
        std::string url = entry.find(':') != std::string::npos ? fmt::format("{}://{}", scheme, entry)
                                                              : fmt::format("{}://{}:{}", scheme, entry, port);
        if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
    }
    return urls;
}

std::shared_ptr<RedisState::Connecting> RedisState::connect_begin(const std::string& id) {
    auto connecting = std::make_shared<Connecting>();
    std::lock_guard lock(m_mutex);
    m_connecting.emplace(id, connecting);
    return connecting;
}

bool RedisState::connect_done(const std::string& id, const Connecting* connecting) {
    (void)erase_entry_holding(m_connecting, id, connecting);
    return m_given_up.erase(connecting) > 0;
}

void RedisState::connect_failed(const std::string& id, const Connecting* connecting) {
    std::lock_guard lock(m_mutex);
    (void)connect_done(id, connecting);
}

bool RedisState::put(const std::string& id, cr::Client client, const Connecting* connecting) {
    std::optional<cr::Client> replaced;
    {
        std::lock_guard lock(m_mutex);
        if (connecting && connect_done(id, connecting)) return false;
        auto it = m_sessions.find(id);
        if (it != m_sessions.end()) {
            replaced = std::move(it->second);
            it->second = std::move(client);
        } else {
            m_sessions.emplace(id, std::move(client));
        }
    }
    // `replaced` is dropped here, outside the lock.
    return true;
}

void RedisState::remove(const std::string& id) {
    std::optional<cr::Client> removed;
    {
        std::lock_guard lock(m_mutex);
        auto [from, to] = m_connecting.equal_range(id);
        for (auto c = from; c != to; ++c) m_given_up.insert(c->second.get());
        auto it = m_sessions.find(id);
        if (it == m_sessions.end()) return;
        removed = std::move(it->second);
        m_sessions.erase(it);
    }
}

std::optional<cr::Client> RedisState::find(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return std::nullopt;
    return it->second;
}

void RedisState::close_all(std::shared_ptr<const void> until_answered) {
    std::unordered_map<std::string, cr::Client> sessions;
    {
        std::lock_guard lock(m_mutex);
        sessions.swap(m_sessions);
    }
    for (auto& [id, client] : sessions) client.close(until_answered);
}

namespace {

// The table handed to the worker that destroys it; whoever takes `state` first destroys it.
struct Handoff {
    std::mutex mutex;
    std::condition_variable done_cv;
    RedisState* state = nullptr;
    bool done = false;

    RedisState* take() {
        std::lock_guard lock(mutex);
        return std::exchange(state, nullptr);
    }
};

void destroy(RedisState* state, std::shared_ptr<const void> until_answered = {}) {
    state->close_all(std::move(until_answered));
    delete state;
}

}  // namespace

std::shared_ptr<RedisState> make_redis_state(RedisState::Options options) {
    return std::shared_ptr<RedisState>(new RedisState(std::move(options)), [](RedisState* state) {
        const core::ctx::RuntimeHandle rt = state->options().runtime;
        const auto wait = state->options().drop_wait;  // read while the state is surely there
        if (!rt.valid() || rt.io().stopped() || core::ctx::RuntimeHandle::current() == rt) return destroy(state);
        auto handoff = std::make_shared<Handoff>();
        handoff->state = state;
        boost::asio::post(rt.io(), [handoff] {
            // Done once the sessions' closes have run on their connections' strands and answered what
            // waited there, however many other handlers those strands still had queued.
            std::shared_ptr<const void> closed(nullptr, [handoff](const void*) {
                std::lock_guard lock(handoff->mutex);
                handoff->done = true;
                handoff->done_cv.notify_all();
            });
            if (RedisState* s = handoff->take()) destroy(s, std::move(closed));
        });
        std::unique_lock lock(handoff->mutex);
        if (handoff->done_cv.wait_for(lock, wait, [&] { return handoff->done; })) return;
        lock.unlock();
        // The worker did not come to it: it no longer runs.
        if (RedisState* s = handoff->take()) destroy(s);
    });
}

boost::asio::awaitable<Result<>> redis_open_session(RedisState& state, std::string session_id, ConnectParams p) {
    const auto& opts = state.options();
    // A close of the id from here on gives this connect up.
    const auto connecting = state.connect_begin(session_id);
    std::optional<std::string> username;
    if (p.username && !trim_unicode_space(*p.username).empty()) username = p.username;
    std::optional<core::secret_store::SecretText> password;
    if (p.password && !p.password->empty()) password = std::move(p.password);
    bool tls_scheme = false;
    const std::string host = normalise_host(p.host, tls_scheme);
    const Tls tls = redis_tls_mode(p.tls, tls_scheme, host);

    cr::ConnectOptions base;
    base.host = host;
    base.port = p.port;
    base.tls = tls;
    base.username = username;
    base.password = std::move(password);
    base.connect_timeout = opts.connect_timeout;
    base.reply_timeout = opts.reply_timeout;
    base.own_connection_timeout = opts.own_connection_timeout;
    base.extra_ca = opts.extra_ca;
    base.loop = opts.loop;
    base.max_reply_bytes = p.max_reply_bytes;

    Result<cr::Client> client = fail(text_error(""));
    if (p.cluster) {
        const std::string scheme = tls == Tls::Off ? "redis" : "rediss";
        std::vector<cr::NodeAddress> seeds;
        for (const auto& url : cluster_node_urls(scheme, host, p.port, p.nodes)) {
            auto node = cr::parse_node_address(std::string_view(url).substr(scheme.size() + 3));
            if (!node || node->host.empty()) {
                state.connect_failed(session_id, connecting.get());
                co_return fail(text_error(fmt::format("Cluster kurulamadı: invalid node address {}", url)));
            }
            seeds.push_back(std::move(*node));
        }
        client = co_await await_session(cr::Client::connect_cluster(std::move(seeds), base, opts.runtime));
    } else {
        base.db = p.db.value_or(0);
        client = co_await await_session(cr::Client::connect_single(base, opts.runtime));
    }
    if (!client) {
        state.connect_failed(session_id, connecting.get());
        co_return fail(text_error("Bağlantı hatası: " + client.error().text()));
    }
    if (!state.put(session_id, *client, connecting.get())) {
        // Closed while it connected: the connection it opened is not kept.
        client->close();
        co_return fail(text_error("Bağlantı hatası: the session was closed while it connected"));
    }
    co_return Result<>{};
}

void redis_close_session(RedisState& state, const std::string& session_id) { state.remove(session_id); }

Result<cr::Client> redis_session_conn(const RedisState& state, const std::string& session_id) {
    auto found = state.find(session_id);
    if (!found) return fail(Error::message("Redis oturumu bulunamadı"));
    return std::move(*found);
}

boost::asio::awaitable<Result<cr::Reply>> redis_query(const cr::Client& client, cr::Command command) {
    co_return owned_reply(co_await core::ctx::async_join(client.query_owned(std::move(command))));
}

void redis_query_then(const cr::Client& client, cr::Command command, std::function<void(Result<cr::Reply>)> done) {
    client.query_owned(std::move(command))
        .on_ready_take([done = std::move(done)](core::ctx::Joined<Result<std::shared_ptr<cr::Reply>>>&& joined) {
            done(owned_reply(std::move(joined)));
        });
}

}  // namespace velorn::app::redis
