#pragma once
// A peer's name and current key from the service's device list (GET /api/kvm/devices), kept in a
// short-lived cache; every fetch also brings the device directory up to date.

#include <chrono>

#include "core/src/grants/api_context.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/change.hpp"

namespace velorn::core::grants {

// The list (from the cache when younger than `max_age`), or an error of the request.
boost::asio::awaitable<Result<nlohmann::json>> grants_devices(const ApiContext& ctx,
                                                              std::chrono::seconds max_age);
boost::asio::awaitable<Result<nlohmann::json>> grants_refresh_devices(const ApiContext& ctx);

// "not_ready", "self", "no_device", "no_key" or an error of the request.
boost::asio::awaitable<Result<PeerRecord>> grants_peer_from_device(std::int64_t device_id);

// Applies a fetched list to the directory (own id and key fingerprint, peers' names and fingerprints).
void directory_apply_devices(DeviceDirectory& directory, std::int64_t own_id, const nlohmann::json& devices);

}  // namespace velorn::core::grants
