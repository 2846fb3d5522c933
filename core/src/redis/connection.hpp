#pragma once
// One connection to one Redis server, shared by many callers: requests are written in the order they
// come and each caller gets the reply that answers its request (replies come back in request order).
// Plain TCP or TLS (verified with a host-name check, or unverified). User name, password and database
// are sent while connecting. A request during which the server sends nothing for the reply time-out
// fails, and so does every request behind it, because the server has stopped answering: the connection
// is then closed and the next request connects again. A long reply still coming in keeps it waiting.
// Asio lives in connection.cpp only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/redis/reply.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::core::net {
class ExtraCa;
}
namespace velorn::platform {
class LoopFdWatch;
}

namespace velorn::core::redis {

enum class Tls { Off, Verified, Unverified };

struct ConnectOptions {
    std::string host;  // a name or an address; surrounding brackets of an IPv6 address are dropped
    std::uint16_t port = 6379;
    Tls tls = Tls::Off;
    std::optional<std::string> username;
    std::optional<secret_store::SecretText> password;  // wiped wherever a copy of the options ends
    std::int64_t db = 0;
    std::chrono::milliseconds connect_timeout{10'000};  // resolving, TCP, TLS and the log-in together
    std::chrono::milliseconds reply_timeout{30'000};
    // Reply time-out of a request that runs on a connection of its own (it may block on purpose).
    std::chrono::milliseconds own_connection_timeout{300'000};
    std::shared_ptr<const net::ExtraCa> extra_ca;  // trusted beside the system roots when verifying
    // When not 0, the most one reply may cost (ReplyReader): a larger one fails "redis_reply_too_large"
    // and breaks the connection, before its bytes are held.
    std::size_t max_reply_bytes = 0;
    // When set, a password goes without TLS only to a server at one of these addresses: a connection
    // to any other address fails ("redis_clear_login") before anything is written.
    std::optional<std::vector<std::string>> clear_login_peers;
    // When set, the replies to the requests this loop's thread makes on a plain connection are read on
    // that thread, from the loop, while no other thread's request waits.
    std::shared_ptr<platform::LoopFdWatch> loop;
};

template <class T>
using Pending = ctx::Pending<Result<T>>;

// Error codes: "redis_io" (socket), "redis_tls", "redis_clear_login", "redis_timeout", "redis_protocol", "redis_server"
// (an error reply; its text is the server's line), "redis_closed". The text shown is Error::text().
class Connection {
  public:
    // Connects before it answers. `rt` runs the socket work.
    static Pending<std::shared_ptr<Connection>> open(ConnectOptions options, ctx::RuntimeHandle rt);

    // Closes the socket; requests still waiting fail with "redis_closed".
    ~Connection();
    // The same while copies are still held: the socket is shut down, waiting and later requests fail
    // with "redis_closed" and nothing connects again. Any thread; idempotent. `until_answered` is held
    // until the waiting requests have their answers (on the connection's strand): its last release
    // tells the caller the close has run.
    void close(std::shared_ptr<const void> until_answered = {});
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One request; an error reply, at any depth, is a failure with the server's text.
    Pending<Reply> query(Command command);
    // The same, the reply held once behind a pointer: a large value is not copied by those who wait.
    // For one waiter, which owns the reply and may move it out.
    Pending<std::shared_ptr<Reply>> query_owned(Command command);
    // Requests written together, replies in the same order; any error reply fails the whole batch.
    Pending<std::vector<Reply>> pipeline(std::vector<Command> commands);
    // The replies as they came, errors included; `expected` replies (0: the server sends none, the
    // answer is an empty list once written). `timeout` replaces the reply time-out when given.
    Pending<std::vector<Reply>> exchange(std::vector<Command> commands, std::size_t expected,
                                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    const ConnectOptions& options() const;

    struct Impl;

  private:
    explicit Connection(std::shared_ptr<Impl> impl);
    // Writes the requests; `answer` gets the replies (moved) or the failure, once.
    void send(std::vector<Command> commands, std::size_t expected, std::optional<std::chrono::milliseconds> timeout,
              std::move_only_function<void(Result<std::vector<Reply>>)> answer);
    std::shared_ptr<Impl> m_impl;
};

// The failure for an error reply.
Error server_error(const Reply& error_reply);

}  // namespace velorn::core::redis
