#pragma once
// The registry's poll of the service: relay availability and whether the service answers, once per
// process the ending of sessions the service still lists but this process does not hold, and
// background connects (warm-ups) to online devices this device should dial.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::core::link::connect {

class SessionRegistry;

// The answer of GET /api/link/availability, from an object or an array of the six values.
struct Availability {
    bool enabled = false;
    bool turn = false;
    std::optional<std::string> turn_reason;
    std::optional<bool> tunnel_turn;
    std::optional<std::string> tunnel_turn_reason;
    std::optional<std::uint32_t> tunnel_relay_kbps;
};
// "bad_payload"-style text of the first problem on failure.
Result<Availability> read_availability(const nlohmann::json& value);

// Whether a device of the device list is a phone: its platform text begins "android" (7 bytes or
// more), its link record's platform is "android", or its WebRTC transport is refused for that reason.
bool peer_is_phone(std::string_view platform, const nlohmann::json* link);

// One cycle. Started by the poll task; tests call it directly.
boost::asio::awaitable<void> link_availability_cycle(std::shared_ptr<SessionRegistry> registry);

// The task: the first cycle after `poll_first`, then one every `poll_period` after the previous
// ended. Runs until the registry is the only owner left.
boost::asio::awaitable<void> link_availability_task(std::weak_ptr<SessionRegistry> registry);

}  // namespace velorn::core::link::connect
