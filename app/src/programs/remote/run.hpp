#pragma once
// Incoming remote commands: a program method another device of the account calls on this device.
// The command is checked (seen before, allowed here by the service's list and the user's consent on
// this device, the method signed as remote, its limit), run through the program's bridge within the
// command's budget (starting the program's background part when that part serves the bridge and is
// down), and its result posted back to the service. Blocking: run on the blocking pool.

#include <chrono>
#include <optional>
#include <string>

#include "app/src/programs/bridge/bridge_messages.hpp"
#include "app/src/programs/bridge/descriptor.hpp"
#include "app/src/programs/remote/client.hpp"

namespace velorn::app::programs::remote {

struct Command {
    std::string id;  // the id text
    std::string programId;
    std::string method;
    OJson params;
    std::optional<std::int64_t> fromDeviceId;
    std::optional<std::string> fromDeviceName;
    std::optional<std::uint64_t> timeoutSeconds;
};

// A non-negative integer's digits, or a text of 1 to 64 of A-Z a-z 0-9 -; none otherwise.
std::optional<std::string> remote_command_id(const OJson& id);
// None when a member is missing or of the wrong type, or the id gives no text.
std::optional<Command> remote_command_read(const OJson& cmd);

// t = timeoutSeconds (15 when absent) within 1..60 s, less min(t/3, 1.5 s).
std::chrono::nanoseconds remote_bridge_budget(const std::optional<std::uint64_t>& timeout_seconds);

struct RemotePreparedCall {
    programs::bridge::BridgeDescriptor descriptor;
    std::string line;
    std::uint64_t id = 0;
    bool readOnly = false;
};

// The checks in order, and the request line with "from" added.
programs::bridge::BridgeResult<RemotePreparedCall> remote_call_prepare(
    const Command& cmd, bool allowed, const programs::bridge::BridgeResult<programs::bridge::BridgeDescriptor>& descriptor,
    programs::bridge::RateWindowTable& table, std::chrono::steady_clock::time_point now);
std::string remote_request_add_from(const std::string& line, const Command& cmd);
// {"result": v} or {"error": {"code", "message"}}; the too_large record past 65,536 bytes.
OJson remote_result_record(const programs::bridge::BridgeResult<OJson>& outcome);

// The command's answer ({"ok","code","posted"} or {"duplicate": true}) or an error code.
Coded<OJson> remote_command_run(lib::App& app, const std::string& window_label, const OJson& cmd);

}  // namespace velorn::app::programs::remote
