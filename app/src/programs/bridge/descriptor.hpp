#pragma once
// A program's signed bridge descriptor ("compat.bridge" of its record) for this system, and the
// admission of one call under it: the signed method list, the write-method rules and each method's
// per-minute limit. Pure apart from the shared request-id counter.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/programs/bridge/bridge_messages.hpp"
#include "app/src/programs/installed/installed.hpp"

namespace velorn::app::programs::bridge {

struct BridgeMethod {
    std::string name;
    std::uint32_t rateLimitPerMin = 0;
    bool readOnly = false;
    bool remote = false;
    bool operator==(const BridgeMethod&) const = default;
};

// "runtime:" + a name below the run folder, or an absolute "/run/..." path.
struct UnixSocketPath {
    enum class Kind { Runtime, Absolute } kind = Kind::Runtime;
    std::string path;  // the name after "runtime:", or the whole absolute path
    bool operator==(const UnixSocketPath&) const = default;
};
struct PipeBridge {
    std::string pipe;
    bool operator==(const PipeBridge&) const = default;
};
struct HttpBridge {
    std::optional<std::uint16_t> port;
    std::optional<std::string> portFile;
    bool env_handshake = true;
    bool operator==(const HttpBridge&) const = default;
};
using BridgeEndpoint = std::variant<UnixSocketPath, PipeBridge, HttpBridge>;

struct BridgeDescriptor {
    std::vector<BridgeMethod> methods;
    std::optional<std::string> hello;  // compact JSON object, at most 1,024 bytes
    BridgeEndpoint endpoint;
    bool background = false;  // served by the program's background part ("source": "background")
    const BridgeMethod* method(std::string_view name) const;
};

// One or two '/'-separated segments of 1 to 64 of A-Z a-z 0-9 . _ - each beginning with a letter or digit.
bool bridge_socket_name_ok(std::string_view name);
// 5 to 130 bytes ending in ".json", no '\' or "..", not beginning with '/', one or two segments.
bool bridge_port_file_name_ok(std::string_view name);
// A hello template as its compact text, or none when it is not an object of at most 1,024 bytes.
std::optional<std::string> bridge_hello_template(const nlohmann::ordered_json& value);
std::optional<UnixSocketPath> bridge_unix_path_parse(std::string_view path, std::string_view platform);

// The descriptor, or the dotted key of its first bad member ("compat.bridge.transport", ...).
std::expected<BridgeDescriptor, std::string> program_bridge_descriptor_read(const nlohmann::ordered_json& bridge,
                                                                            std::string_view platform);

// The installed program's descriptor for this system ("linux"); "bridge_unavailable" otherwise.
BridgeResult<BridgeDescriptor> installed_bridge_descriptor(const programs::installed::Installed& record);

// A sliding 60-second window per key; refused attempts leave no trace. The caller holds `mutex`.
struct RateWindowTable {
    std::mutex mutex;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> windows;
};
bool rate_limit_window_hit(RateWindowTable& table, const std::string& key, std::uint32_t limit,
                           std::chrono::steady_clock::time_point now);

enum class CallSide { Foreground, Background };
enum class Gesture { None, Given };

struct AdmittedCall {
    std::string line;  // the request line with its LF
    std::uint64_t id = 0;
    bool readOnly = false;
};

// The method from the signed list, the write-method rules, the request line and the method's limit
// under `key_prefix` + NUL + method. The caller holds the table's lock.
BridgeResult<AdmittedCall> program_call_rate_limited(const BridgeDescriptor& descriptor, const std::string& key_prefix,
                                                     const std::string& method, const nlohmann::ordered_json& params,
                                                     CallSide side, Gesture gesture, RateWindowTable& table,
                                                     std::chrono::steady_clock::time_point now);

}  // namespace velorn::app::programs::bridge
