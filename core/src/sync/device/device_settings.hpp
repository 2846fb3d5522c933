#pragma once
// This device's settings document on the service, read and changed with the device's credentials. The
// document is the service's: nothing here looks into it.

#include <nlohmann/json.hpp>

#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

enum class SettingsAddress { Sync, Device };  // /api/sync/devices/<id>/settings or /api/devices/<id>/settings

// Sync address: the body of a 2xx answer (an error status fails with its user text). Device address:
// {"status", "body"} whatever the status. "no_device" before registration. A patch is sent with its
// members in the order given.
Result<nlohmann::ordered_json> device_settings_get(SyncState& state, SettingsAddress address);
Result<nlohmann::ordered_json> device_settings_patch(SyncState& state, const nlohmann::ordered_json& patch,
                                                     SettingsAddress address);

}  // namespace velorn::core::sync::device
