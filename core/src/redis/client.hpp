#pragma once
// The handle every caller uses: a single node or a cluster. Copies are cheap and share the one
// connection (one per node for a cluster). Requests that block or change connection state run on a
// short-lived connection of their own, so the shared one always answers other callers in order.

#include <memory>
#include <string>
#include <vector>

#include "core/src/redis/cluster.hpp"
#include "core/src/redis/connection.hpp"

namespace velorn::core::redis {

class Client {
  public:
    enum class Kind { Single, Cluster };

    Client() = default;  // an empty handle, only to be assigned to

    static Pending<Client> connect_single(ConnectOptions options, ctx::RuntimeHandle rt);
    static Pending<Client> connect_cluster(std::vector<NodeAddress> seeds, ConnectOptions base,
                                           ctx::RuntimeHandle rt);

    Kind kind() const;
    // One request; an error reply at any depth fails with the server's text.
    Pending<Reply> query(Command command) const;
    // The same, the reply held once behind a pointer for its one waiter, which may move it out (see
    // Connection::query_owned).
    Pending<std::shared_ptr<Reply>> query_owned(Command command) const;
    // One batch on a single node (requests written together); on a cluster each request is sent in
    // turn. Any error reply fails the whole batch.
    Pending<std::vector<Reply>> pipeline(std::vector<Command> commands) const;
    // Single-node clients for every primary: the node itself, or each primary of a cluster.
    Pending<std::vector<Client>> primaries() const;
    // Closes what every copy shares: the connection (each node's for a cluster) and the connections of
    // requests running on their own. Waiting and later requests fail with "redis_closed". Any thread;
    // idempotent. `until_answered` as for Connection::close.
    void close(std::shared_ptr<const void> until_answered = {}) const;

    struct Shared;

  private:
    explicit Client(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;  // shared by every copy of the handle
};

}  // namespace velorn::core::redis
