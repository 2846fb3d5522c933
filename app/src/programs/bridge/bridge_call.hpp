#pragma once
// One call of a program's bridge: reach the endpoint the descriptor names, make sure the process
// behind it is the program's, send the hello and one request (or event) line, read and check one
// reply line, close. Transports: a Unix socket whose server (SO_PEERCRED) runs from the program's
// install folder, or HTTP on 127.0.0.1 served by the program's background part, whose listener is
// identified before anything (the probe included) is sent. Nothing is kept between calls.
// Blocking: run on the blocking pool.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/programs/bridge/bridge_messages.hpp"
#include "app/src/programs/bridge/descriptor.hpp"
#include "platform/include/program_group.hpp"

namespace velorn::app::programs::bridge {

// What a call knows of the program besides its descriptor.
struct BridgeCallee {
    std::string program_id;
    std::filesystem::path install_folder;      // canonical; empty when unknown
    std::filesystem::path image;               // the verified start executable, canonical
    std::optional<platform::ProgramGroup> part_group;  // of the background part the application holds
    std::optional<std::filesystem::path> run_dir;
    std::optional<DeviceIdentity> identity;    // for the hello
    std::optional<std::string> token;          // the token issued to the program in this run
};

// The folders a server of the program may run from: the install folder, and for a program's own
// service ("source": "service") the same last component under /opt and /usr/lib.
std::vector<std::filesystem::path> bridge_server_folders(const std::filesystem::path& install_folder, bool service);

// Calls of one program at once (of every caller: extensions, remote commands, app-data events, the
// quit at exit). A call past them is refused before it connects, {"rate_limited", "program aynı anda
// en çok N çağrı alır"}: a program that takes calls in and never answers would otherwise hold a
// thread of the blocking pool for each until its limit, and the pool's other work would wait.
inline constexpr std::size_t k_program_calls_at_once = 16;

// The caller's limit passed: {"timeout", "program N sn içinde yanıt vermedi"}, N the limit in whole
// seconds (at least 1).
BridgeError bridge_timeout_error(std::chrono::milliseconds limit);

BridgeResult<nlohmann::ordered_json> bridge_call(std::chrono::milliseconds limit, const BridgeDescriptor& descriptor,
                                                 const BridgeCallee& callee, std::string_view request_line,
                                                 std::uint64_t request_id);

// The same steps with an event line; on a socket nothing is read after it.
BridgeResult<> bridge_send_event(std::chrono::milliseconds limit, const BridgeDescriptor& descriptor,
                                 const BridgeCallee& callee, std::string_view event_line);

}  // namespace velorn::app::programs::bridge
