#pragma once
// Reading the service's device list: the list step the publisher runs before every publication, and
// the cached fetch the link commands use. A reply that is not a list is an error that keeps the
// cached list; peers whose record, grants or controllable flag changed (or that joined or left the
// list) get "link:caps" and the peer-change listener is told.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/src/link/caps_registry/api_client.hpp"
#include "core/src/link/caps_registry/device_entry.hpp"

namespace velorn::core::link::caps_registry {

inline constexpr std::chrono::seconds k_device_cache_age{15};

// GET /api/kvm/devices with `client`; a reply that is not an array fails with "server_error". With
// the registry started the cache takes the list, and changes against the previous list are announced.
boost::asio::awaitable<CapsApiResult<std::vector<DeviceEntry>>> caps_device_list_step(const CapsApiClient& client);

// The device list for the commands: the cache when younger than 15 s (unless `refresh`), else the
// service's; on a service error the cached list of any age, else the error's code. Asks for a
// republish when the service's copy of this device's record is out of date.
boost::asio::awaitable<std::expected<std::vector<DeviceEntry>, std::string>> link_devices_fetch(bool refresh);
boost::asio::awaitable<std::expected<std::vector<DeviceEntry>, std::string>> link_devices_fetch(
    bool refresh, CapsApiResult<CapsApiClient> client);

}  // namespace velorn::core::link::caps_registry
