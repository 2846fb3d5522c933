#pragma once
// The account's device list: every device's slug (the name of its folder below the mirror root) and
// which devices are still active. Mirrors of devices that left the account are dropped; their local
// folders and index rows stay.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/src/sync/config.hpp"
#include "core/src/sync/placement.hpp"

namespace velorn::core::sync {

struct SyncRecord;
class SyncState;

struct DeviceSets {
    DeviceNames names;
    std::set<std::int64_t> active;
};

// None when the answer is not an array. Elements without an integer `id` are skipped; `status` other
// than "active" (as a string) makes a device inactive, its slug is still kept.
std::optional<DeviceSets> parse_device_list(const nlohmann::ordered_json& answer);

// The mirrors of active devices (order kept) and the sorted ids of the others.
std::pair<std::vector<MirrorCfg>, std::vector<std::int64_t>> split_vanished_mirrors(
    const std::vector<MirrorCfg>& mirrors, const std::set<std::int64_t>& active);

// Under the sync record's lock. Acts only when `own_device_id` is active: drops the vanished devices'
// mirrors, remote roots and conflicts and saves the configuration. Returns the vanished ids.
std::vector<std::int64_t> drop_vanished_mirrors(const SyncState& state, SyncRecord& record, std::int64_t own_device_id,
                                                const std::set<std::int64_t>& active);

}  // namespace velorn::core::sync
