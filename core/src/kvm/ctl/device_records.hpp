#pragma once
// What the controller reads of the service's device records: the screens each device publishes,
// whether control may move to a device, and its name.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/kvm/ctl/layout.hpp"

namespace velorn::core::kvm::ctl {

// Screen coordinates are kept within this many pixels of the origin, so that x + w always fits.
inline constexpr std::int32_t k_screen_coord_limit = 1'000'000;

// One record's "screens": the first 16 entries count; one without four integer coordinates, or with a
// width or height outside 1..65,535, is left out.
std::vector<DeviceScreen> kvm_record_screens(const nlohmann::json& record);
// Every record's "screens" by its integer "deviceId" (a later record replaces an earlier one): the
// first 16 entries count; one without four integer coordinates, or with a width or height outside
// 1..65,535, is left out.
std::map<std::int64_t, std::vector<DeviceScreen>> kvm_device_screens(
    const std::vector<nlohmann::json>& devices);

// The record marks the device offline or not controllable.
bool kvm_record_closed(const nlohmann::json& record);
// Control may move to the device of this record: neither offline nor closed to control, and its
// "publicKey" decodes.
bool kvm_record_reachable(const nlohmann::json& record);
// The record of a device; none when the list holds none.
const nlohmann::json* kvm_record_of(const std::vector<nlohmann::json>& devices, std::int64_t device);
// The published input-control capability of a device's record, as JSON text; empty without one.
std::string kvm_device_input_detail(const std::vector<nlohmann::json>& devices, std::int64_t device);

}  // namespace velorn::core::kvm::ctl
