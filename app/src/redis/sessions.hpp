#pragma once
// The Redis session table: session id (matched byte for byte) to the session's client handle. One
// mutex, held only for one insertion, removal or lookup with a handle copy; never while connecting or
// while a request runs. A copy taken by a command keeps working after its session is closed.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/redis/client.hpp"

namespace velorn::app::redis {

using core::redis::Tls;

// What one reply to a page's session may cost (core ReplyReader's budget): a server cannot make the
// application hold more than this for one command, whatever it announces or streams.
inline constexpr std::size_t k_max_page_reply_bytes = std::size_t{256} << 20;

struct ConnectParams {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<core::secret_store::SecretText> password;
    std::optional<std::int64_t> db;
    bool cluster = false;
    std::vector<std::string> nodes;
    std::optional<std::string> tls;
    std::size_t max_reply_bytes = k_max_page_reply_bytes;  // the most one reply may cost; 0: no bound
};

// The host without blanks around it, leading "rediss://" and "redis://" and trailing "/"; `tls_scheme`
// tells whether the trimmed text began with "rediss://".
std::string normalise_host(std::string_view host, bool& tls_scheme);
// "localhost" in any case, 127.0.0.0/8 or ::1, with or without brackets.
bool is_loopback_host(std::string_view host);
// The TLS mode word ("verify", "require", "off", ... in any case), else the host decides.
Tls redis_tls_mode(const std::optional<std::string>& tls, bool tls_scheme, std::string_view host);
// The cluster's node URLs: the session's host first, then each entry of `nodes` once, all with the
// session's scheme.
std::vector<std::string> cluster_node_urls(std::string_view scheme, std::string_view host, std::uint16_t port,
                                           const std::vector<std::string>& nodes);

class RedisState {
  public:
    struct Options {
        core::ctx::RuntimeHandle runtime;
        std::chrono::milliseconds connect_timeout{10'000};
        std::chrono::milliseconds reply_timeout{60'000};
        std::chrono::milliseconds own_connection_timeout{300'000};
        std::shared_ptr<const core::net::ExtraCa> extra_ca;  // trusted beside the system roots
        // The GTK loop: the replies to the requests made on its thread are read there.
        std::shared_ptr<platform::LoopFdWatch> loop;
        // How long a drop off the worker waits for the worker to close the sessions; past it the
        // worker is taken to be gone and the drop closes them itself.
        std::chrono::milliseconds drop_wait{2'000};
    };
    explicit RedisState(Options options) : m_options(std::move(options)) {}

    const Options& options() const { return m_options; }

    // A connect for `id` starts; a remove() of the id until put() or connect_failed() gives it up.
    struct Connecting {};
    std::shared_ptr<Connecting> connect_begin(const std::string& id);
    void connect_failed(const std::string& id, const Connecting* connecting);
    // False, and nothing put, when the id was removed while its connect ran.
    bool put(const std::string& id, core::redis::Client client, const Connecting* connecting = nullptr);
    // Drops the table's handle; requests already holding a copy finish on it. A connect under way for
    // the id is given up.
    void remove(const std::string& id);
    std::optional<core::redis::Client> find(const std::string& id) const;
    // Empties the table and closes every session: requests still running on them fail ("redis_closed").
    // `until_answered` is released once they have their answers (see core::redis::Connection::close).
    void close_all(std::shared_ptr<const void> until_answered = {});

  private:
    Options m_options;
    // Takes `connecting` out of m_connecting; whether a remove() gave it up.
    bool connect_done(const std::string& id, const Connecting* connecting);

    mutable std::mutex m_mutex;  // guards the three below
    std::unordered_map<std::string, core::redis::Client> m_sessions;
    std::unordered_multimap<std::string, std::shared_ptr<Connecting>> m_connecting;
    std::unordered_set<const Connecting*> m_given_up;
};

// The application's table: when its last holder lets go, every session is closed and the table
// destroyed on the runtime's worker, where the sessions' sockets are, never beside it. The drop waits for
// that (unless it happens on that worker), or does it itself when the runtime no longer runs.
std::shared_ptr<RedisState> make_redis_state(RedisState::Options options);

// Connects and registers the session; a failure changes nothing in the table.
boost::asio::awaitable<Result<>> redis_open_session(RedisState& state, std::string session_id, ConnectParams params);
void redis_close_session(RedisState& state, const std::string& session_id);
// A copy of the session's handle, or "Redis oturumu bulunamadı".
Result<core::redis::Client> redis_session_conn(const RedisState& state, const std::string& session_id);
// One request on a handle; an error reply (at any depth) is a failure with its text.
boost::asio::awaitable<Result<core::redis::Reply>> redis_query(const core::redis::Client& client,
                                                                core::redis::Command command);
// The same without a coroutine: the request is written from this thread when the connection is idle,
// and `done` gets the answer on the thread that read it (on this one when it failed at once).
void redis_query_then(const core::redis::Client& client, core::redis::Command command,
                      std::function<void(Result<core::redis::Reply>)> done);

}  // namespace velorn::app::redis
