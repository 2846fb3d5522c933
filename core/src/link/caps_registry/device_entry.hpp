#pragma once
// One device of the service's device list (GET /api/kvm/devices) with its published record, and the
// body that publishes this device's record (PUT /api/kvm/devices/self).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/link/caps_registry/cap_read.hpp"

namespace velorn::core::link::caps_registry {

struct DeviceEntry {
    std::string name;
    std::string platform;  // the item's, else its caps' platform
    std::optional<PeerCapsRecord> link;  // none also when longer than the 8,192-byte record limit
    nlohmann::json item;  // as received
    std::int64_t device_id = 0;
    bool online = false;
    bool is_this = false;
    bool grants = false;  // caps.grants a positive integer
    bool controllable = false;
};

// None unless the item is an object with an integer deviceId in the signed 64-bit range.
std::optional<DeviceEntry> caps_device_entry_from_json(const nlohmann::json& item, std::int64_t own_id);
// The entries of a device list reply, each device once (its first listing); none when the reply is
// not an array.
std::optional<std::vector<DeviceEntry>> caps_device_list_from_json(const nlohmann::json& reply, std::int64_t own_id);

// The peers (not this device) of `now` that are new or whose record, grants or controllable flag
// differ from `before`, and the peers of `before` that left the list, in that order.
std::vector<std::int64_t> caps_changed_peers(const std::vector<DeviceEntry>& before,
                                             const std::vector<DeviceEntry>& now);

// {publicKey, caps, screens, link}: the key is this device's own from its key store (never the
// service's copy); caps is the item's without the six access flags, grants 1 and protoVer set. None
// when the key is empty or the item has no caps object with a string platform.
std::optional<nlohmann::ordered_json> caps_self_body(const nlohmann::json& item, const std::string& public_key,
                                                     nlohmann::ordered_json payload, std::uint32_t proto_ver);

inline constexpr const char* k_access_flags[] = {"viewable", "audioShare", "filesShare",
                                                 "micShare", "driveShare", "unattended"};

}  // namespace velorn::core::link::caps_registry
