#pragma once
// The realtime methods of extensions (rooms through the service's extension API, live traffic over
// the hub connection) and the hub operations of the servers family.

#include <functional>
#include <string>

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

// `realtime.*`, after the bridge's gates. Answers through `done` once.
void ext_realtime_call(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

// Joins a game server over the extension's connection (started when none is open); on success the
// server and its password are kept for the re-joins.
void realtime_join_server(lib::App& app, const std::string& ext_id, const std::string& server_id,
                          std::optional<std::string> password, BridgeDone done);
// Sends to a joined server; `not_joined` without a connection or the server in it.
void realtime_send_server(lib::App& app, const std::string& ext_id, const std::string& server_id,
                          nlohmann::ordered_json data, BridgeDone done);
// Forgets the server and, when it was joined, tells the hub (its answer is not waited for by
// anything but `then`, which runs once either way).
void realtime_leave_server(lib::App& app, const std::string& ext_id, const std::string& server_id,
                           std::function<void()> then);

// The byte length of a value's compact JSON text.
std::size_t realtime_json_size(const nlohmann::ordered_json& value);

}  // namespace velorn::app::ext
