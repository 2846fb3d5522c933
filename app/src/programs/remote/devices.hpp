#pragma once
// The account's device list as remote access reads it: which programs the service lists as
// remote-enabled on a device, the answer programs get for it, and the refresh that keeps the enabled
// set and the local record in line. Also this device's identity for programs. Blocking.

#include <cstdint>
#include <set>
#include <string>

#include "app/src/programs/remote/client.hpp"

namespace velorn::app::programs::remote {

// The device looked for: the list's integer "thisDeviceId", else `device_id`.
std::int64_t remote_this_device(const OJson& list, std::int64_t device_id);
std::set<std::string> remote_devices_parse(const OJson& list, std::int64_t device_id);
bool remote_devices_lists_device(const OJson& list, std::int64_t device_id);
// {"devices": [{deviceId, name, platform, online, remoteEnabled}...], "thisDeviceId"}.
OJson remote_devices_answer(const OJson& list, const std::string& program_id, std::int64_t local_device_id);

// Reads the list, reconciles the local record when it lists this device, replaces the enabled set.
Coded<std::set<std::string>> remote_devices_refresh(lib::App& app, const RemoteApi& api);

// This device's id and name for programs (the name, else "#" + id); emptied without a registered device.
void this_device_identity_refresh(lib::App& app);

}  // namespace velorn::app::programs::remote
