#pragma once
// What the realtime hub connection of an extension reads and builds: the hub's address with the
// access token, the mapping of hub error texts to coded errors, the room id check, and the reading of
// one received record (completions, server pushes, close). The connection itself (WebSocket, the
// handshake, pings, reconnects) is not built yet.

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/src/ext/bridge/error.hpp"

namespace velorn::app::ext {

// Rooms and game servers an extension has joined, shared by its connection and its calls.
struct RealtimeJoined {
    std::mutex mutex;
    std::set<std::string> rooms;
    std::map<std::string, std::optional<std::string>> servers;  // server id -> password

    // Removes a server, its password's bytes overwritten first.
    bool remove_server(const std::string& server_id);
};

// A call waiting for its completion; a room or server join the connection sent by itself.
using RealtimeReply = std::function<void(BridgeResult<nlohmann::ordered_json>)>;
struct PendingCall {
    RealtimeReply reply;
};
struct PendingJoin {
    std::string room_id;
};
struct PendingJoinServer {
    std::string server_id;
};
using PendingInvocation = std::variant<PendingCall, PendingJoin, PendingJoinServer>;

enum class HubOutcome { Continue, Reconnect, Failed };
struct HubDispatchResult {
    HubOutcome outcome = HubOutcome::Continue;
    std::optional<BridgeError> error;  // with Failed
};

// Sends `ext:realtime` {extId, name, payload} for the extension.
using RealtimeEmit = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;

// "wss://…" for an https base, "ws://…" for http, then the hub path and the token percent-encoded.
// The result carries the token: it is never logged nor put in an error.
std::string realtime_hub_url(std::string_view base, std::string_view token);

BridgeError realtime_hub_error(std::string_view text);

// `roomId`: 1 to 64 ASCII letters, digits, "-" and "_".
BridgeResult<std::string> realtime_room_id_arg(const nlohmann::ordered_json& args);

HubDispatchResult realtime_hub_dispatch(RealtimeJoined& joined, std::map<std::string, PendingInvocation>& pending,
                                        std::string_view record, const RealtimeEmit& emit);

// (server id, password or null) of every joined server, for the rejoin after a reconnect.
std::vector<std::pair<std::string, nlohmann::ordered_json>> realtime_server_rejoin_args(RealtimeJoined& joined);

}  // namespace velorn::app::ext
