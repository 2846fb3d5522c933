#pragma once
// The versions the service keeps of one synced file (its node), for a person to pick one to download.
// Read-only: nothing here changes the sync state or the disk.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

// The node's versions as a list of {"id", "hash", "size", "authorDeviceId"} in the service's order;
// entries without an integer id or a text digest are left out, and a size or an author that is no
// integer is null. Errors: "no_device" before registration, the client's text, the user text of an
// error status, or the decoding error of an answer that is no JSON list.
Result<nlohmann::ordered_json> node_versions(SyncState& state, std::int64_t node_id);

}  // namespace velorn::core::sync::device
