#pragma once
// A Redis cluster: one shared connection per node, the slot map read with CLUSTER SLOTS, each request
// sent to the primary that serves its key. A MOVED answer refreshes the map and goes to the named
// node; an ASK answer goes there once, preceded by ASKING. At most a few redirects per request.

#include <memory>
#include <string>
#include <vector>

#include "core/src/redis/connection.hpp"

namespace velorn::core::redis {

struct NodeAddress {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const NodeAddress&) const = default;
};

class Cluster {
  public:
    // Reads the slot map from the first seed that answers. `base` gives TLS, log-in and time-outs.
    static Pending<std::shared_ptr<Cluster>> open(std::vector<NodeAddress> seeds, ConnectOptions base,
                                                  ctx::RuntimeHandle rt);
    ~Cluster();

    // The raw reply, error replies included: the caller decides what an error means.
    Pending<Reply> exchange(Command command);
    // The connection of every primary in the slot map, read afresh.
    Pending<std::vector<std::shared_ptr<Connection>>> primaries();
    // The connection settings of the node that serves the request's key (any primary when it has none).
    ConnectOptions options_for(const Command& command) const;
    // Closes every node's connection; later requests fail with "redis_closed". Any thread; idempotent.
    // `until_answered` as for Connection::close.
    void close(std::shared_ptr<const void> until_answered = {});

    struct State;

  private:
    explicit Cluster(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// "host:port" read at its last colon; nothing when the port is missing or not a number, or the host
// holds characters no host name or address has.
std::optional<NodeAddress> parse_node_address(std::string_view text);

}  // namespace velorn::core::redis
