#pragma once
// Roots bound to the Secure Area: the list the service marks as secure, and stopping such roots when
// the area is reset (switched off, their index rows of this device dropped; files on disk untouched).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

struct SecureRootItem {
    std::string rel_path;  // leading and trailing "/" removed
    bool enabled = true;
    bool secure = false;
};

// An object with a string relPath; enabled absent or not a boolean counts as true; secure true or a
// non-null secureSince marks it secure.
std::optional<SecureRootItem> read_secure_root_item(const nlohmann::ordered_json& item);

struct SecureRootsPlan {
    std::vector<std::string> secure;    // the new secureRoots
    std::vector<std::string> to_reset;  // relPaths to stop
};
SecureRootsPlan parse_secure_roots(const std::vector<std::string>& current,
                                   const nlohmann::ordered_json& items, bool area_gone);

// Whether `rel` (an index or conflict path) lies in `root`.
bool root_covers(const RootCfg& root, std::string_view rel);

// Under the record's lock: stops the roots named in `rels` for namespace `ns`; returns the relPaths of
// the roots that were enabled or lost an index row, in the configuration's order.
std::vector<std::string> stop_secure_roots(const SyncState& state, SyncRecord& record, std::int64_t ns,
                                           const std::vector<std::string>& rels);

struct ResetRoot {
    std::int64_t device_id = 0;
    std::string rel_path;
};

Result<std::vector<std::string>> sync_reconcile_secure_roots(const SyncEnv& env, bool area_gone);
std::vector<std::string> sync_reset_secure_roots(const SyncEnv& env, const std::vector<ResetRoot>& roots);

}  // namespace velorn::core::sync::device
