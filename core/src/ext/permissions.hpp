#pragma once
// The permissions an extension may ask for, and what its manifest's `permissions` list grants.
// Pure; any thread.

#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::ext {

struct Manifest;

struct PermissionRow {
    std::string_view name;
    // "true" admits true, "list" an array of public host names, "userHosts" {"userHosts": true};
    // every word also admits a string equal to it.
    std::span<const std::string_view> values;
};
std::span<const PermissionRow> permission_table();

// Permission key ("camera", "files.read", "net", "net.user", "shared") to the value as written, in
// byte order of the keys.
using PermissionMap = std::map<std::string, nlohmann::ordered_json>;

// Checks every item of `permissions` against the table; errors carry "velorn.json: ..." texts.
Result<PermissionMap> manifest_parse_permissions(const Manifest& m);

std::vector<std::string> permission_names(const PermissionMap& map);
// The string items of the "net" array, ASCII lower-cased, sorted, without repeats.
std::vector<std::string> manifest_net_hosts(const PermissionMap& map);

// A full public DNS name: no address literal in any form a resolver reads as one, no localhost,
// no local-network suffix.
bool public_host_ok(std::string_view host);

// Whether the user may approve further hosts for the extension: its permissions parse and hold
// "net.user". False without a manifest.
bool ext_allows_user_hosts(const Manifest* m);

}  // namespace velorn::core::ext
