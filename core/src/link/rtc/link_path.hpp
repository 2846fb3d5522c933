#pragma once
// LinkPath: the path byte of a session or link, and the shared holder a session keeps it in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::core::link::rtc {

enum class LinkPath : std::uint8_t {
    Host = 0,       // direct between private (local-network) addresses
    Srflx = 1,      // direct, with at least one end not on a private address
    Relay = 2,      // through a TURN relay
    Ws = 3,         // through the service's WebSocket relay
    Bulk = 4,       // LAN bulk line
    LanDirect = 5,  // LAN-direct session
};

// The holder's value while no path is known.
inline constexpr std::uint8_t k_path_unset = 255;

// Owned by the session; transports read it atomically.
using PathHolder = std::shared_ptr<std::atomic<std::uint8_t>>;

PathHolder make_path_holder();

// A path read out of a holder: values above 5 (the unset 255 among them) read as LanDirect.
LinkPath path_from_holder(const PathHolder& holder);

std::string_view link_path_name(LinkPath path);

// Debug text of an optional path: "None", or "Some(Host)" and so on.
std::string link_path_debug(std::optional<LinkPath> path);

}  // namespace velorn::core::link::rtc
