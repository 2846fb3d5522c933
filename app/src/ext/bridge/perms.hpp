#pragma once
// Which permission a method needs and whether the calling extension holds it; the page-caller check
// of methods that need the extension's visible app page. Work on the call's copy of the install record.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/mod/state.hpp"

namespace velorn::app::ext {

// Declared by the manifest and granted true ("read" of files, velorn.notes and velorn.cloud is also
// held through ".write").
bool ext_has_permission(const InstallEntry& e, std::string_view name, std::optional<std::string_view> value = {});
BridgeResult<void> ext_require_permission(const InstallEntry& e, std::string_view name,
                                          std::optional<std::string_view> value = {});

struct PermissionNeed {
    enum class Kind { None, Key, Location, NetHosts };
    Kind kind = Kind::None;
    std::string name;
    std::optional<std::string> value;
};

PermissionNeed method_permission(std::string_view method, const nlohmann::ordered_json& args);
BridgeResult<void> ext_check_method_permission(const InstallEntry& e, const PermissionNeed& need);

// "app" or "share" for the cloud paths that need velorn.cloud with that value.
std::optional<std::string> server_path_cloud_scope(std::string_view method, std::string_view path);
// What a `server` call to `path` with `method` needs, judged on the path as the service reads it
// (decoded, letters lowered, empty and "." segments dropped): the cloud app folder and shares as
// above; else by the first segment notes (velorn.notes read for GET, else write), cloud (velorn.cloud
// read or write), pool (velorn.clipboard read or write), friends (velorn.friends.read), mail
// (velorn.mail read for GET, else send), push (velorn.push), connections (velorn.connections.secrets
// for a path with a "secret" segment, else list); none for other paths.
PermissionNeed server_path_need(std::string_view method, std::string_view path);

// Hosts of the manifest's net permission when "net" is held.
std::vector<std::string> ext_granted_net_hosts(const InstallEntry& e);
// Hosts the user approved (the grant "net.user" {hosts}), when the manifest allows such hosts.
std::vector<std::string> ext_user_hosts(const InstallEntry& e);
// A host name as the user typed it: surrounding Unicode white space and every trailing "." dropped,
// A to Z lowered, other bytes kept.
std::string ext_host_normalise(std::string_view text);

bool method_needs_visible_page(std::string_view method);

// The frame `key` exists for `ext_id`, is a page or picture-in-picture frame and is visible.
BridgeResult<void> ext_require_visible_page(const std::unordered_map<std::string, ExtFrame>& frames,
                                            std::string_view ext_id, std::string_view key);
// The same for the frame named by the call's `__owner` member, under the state's lock.
BridgeResult<void> ext_check_page_caller(ExtState& state, std::string_view ext_id,
                                         const nlohmann::ordered_json& args);

}  // namespace velorn::app::ext
