#pragma once
// Reaching the install registry and the small rules around install records: copies of entries, the
// block list and the blocked reason, the service's reply envelope.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/ext/mod/state.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::ext {

// A deep copy of the entry under `id` (exact bytes), or none.
std::optional<InstallEntry> ext_find_install(ExtState& state, std::string_view id);
// Whether the extension of `entry` may run at all: enabled, not blocked, loaded without error.
bool ext_install_usable(const InstallEntry& entry);
// Removes the entry under `id` when it is a developer copy; whether it did. Nothing is written.
bool ext_remove_dev_install(ExtState& state, const std::string& id);
// Copies of every entry that is no private copy, in key order.
std::vector<InstallEntry> ext_installs_snapshot(ExtState& state);
// Copies of the private copies owned by `owner`, in key order.
std::vector<InstallEntry> ext_copies_of(ExtState& state, std::string_view owner);

struct BlockItem {
    std::string id;
    std::vector<std::string> versions;  // "*": every version
    std::string reason;
};
// An array of {id, versions, reason?} (or positional arrays); the first refused item refuses it all.
Result<std::vector<BlockItem>> block_items_from_json(const nlohmann::ordered_json& value);

// The reason an install is blocked, or none. Its own `blocked` (any value but null) wins: the text
// member `reason` of an object, else "Engellendi"; otherwise the first block-list item for the id
// listing "*" or the version gives its reason, "Engellendi" when empty.
std::optional<std::string> ext_blocked_reason(std::string_view id, std::string_view version,
                                              const nlohmann::ordered_json& blocked,
                                              const std::vector<BlockItem>& block_list);

// An object holding both `success` and `data` gives its `data`; anything else is returned as is.
nlohmann::ordered_json server_response_data(nlohmann::ordered_json value);

}  // namespace velorn::app::ext
