#pragma once
// What a new session takes from the service's answers: the ICE servers it may use, whether the relay
// address may carry the ticket, and whether the API is the service's test host.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/link/rtc/types.hpp"

namespace velorn::core::link::connect {

inline constexpr std::size_t k_ice_servers_max = 8;
inline constexpr std::size_t k_ice_urls_per_server_max = 4;

// Entries of the service's `iceServers` with at least one stun:, turn: or turns: URL (any letter
// case, kept as received); `turn_off` drops the TURN URLs. Anything but an array gives none. Only
// the first 8 such entries and the first 4 such URLs of each are kept; the rest are dropped with a
// log line.
std::vector<rtc::IceServer> ice_servers_from_json(const nlohmann::json& value, bool turn_off);

// The relay address may be used only when both addresses parse, the relay address names no user or
// password, the hosts are equal (ASCII case aside), the ports are equal (explicit, else the scheme's
// default), and the schemes are "wss" and "https".
bool relay_url_allowed(std::string_view api_base, std::string_view relay_url);

// Whether the API base names `test_host` (empty: never).
bool link_api_is_test_host(std::string_view api_base, std::string_view test_host);

}  // namespace velorn::core::link::connect
