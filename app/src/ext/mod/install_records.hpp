#pragma once
// The service's records of what the user installed: one install, and one item of its dependencies
// (possibly a private copy). Read from parsed JSON: undeclared keys skipped, objects or positional
// arrays.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::ext {

struct ServerInstall {
    std::string id;
    std::string version;
    bool enabled = true;
    std::vector<std::int64_t> disabled_devices;  // disabledDevices; unreadable items dropped
    std::optional<std::string> auto_update;
    nlohmann::ordered_json grants = nlohmann::ordered_json::object();
    nlohmann::ordered_json cloud_roots;
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    std::optional<std::string> pending_version;
    nlohmann::ordered_json blocked;  // null: not blocked by itself
    std::optional<std::uint32_t> notify_per_minute;
    std::optional<std::string> notify_ask_muted_until;  // notifyAskMutedUntil
    bool start_on_launch = false;
    bool keep_alive = false;
    std::optional<std::string> dependency_status;
    nlohmann::ordered_json dependency_issues;
    nlohmann::ordered_json abandoned;
    nlohmann::ordered_json contributes;
    std::vector<nlohmann::ordered_json> dependencies;
};

struct CopyInstall {
    std::string id;
    std::optional<std::string> kind;  // none: "uses"
    bool private_copy = false;        // privateCopy
    std::optional<std::string> data_id;
    std::string version;
    std::optional<std::string> sha256;
    nlohmann::ordered_json grants = nlohmann::ordered_json::object();
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    nlohmann::ordered_json blocked;  // null and false: not blocked
};

Result<ServerInstall> server_install_from_json(const nlohmann::ordered_json& value);
Result<CopyInstall> copy_install_from_json(const nlohmann::ordered_json& value);

// An RFC 3339 date and time as Unix seconds, or none.
std::optional<std::int64_t> rfc3339_seconds(const std::string& text);

}  // namespace velorn::app::ext
