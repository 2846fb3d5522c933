#pragma once
// The LAN-direct service: the listener on all IPv4 interfaces (private callers only, at most 8
// handshakes at once, 2 per caller address, 6 for strangers), the mDNS advertisement "vlink-<id>" of
// "_velorn-link._tcp" with TXT d=<id> and v=1 and the browse for other devices, and discovery turning
// resolved advertisements into the discovered-peers table and, for the device with the smaller id, a
// dial.
// Without an mDNS daemon the status reads unsupported "mdns_unavailable" {error} and the advertisement
// is retried with back-off until the service stops.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "core/src/link/lan/direct.hpp"
#include "platform/include/mdns.hpp"

namespace velorn::core::link::lan {

inline constexpr const char* k_service_type = "_velorn-link._tcp";

struct LanServiceTimings {
    std::chrono::milliseconds mdns_retry_first{5000};
    std::chrono::milliseconds mdns_retry_max{300000};
};

// Whether discovery may dial: no session registry yet, or the service has not answered lately.
using DialAllowed = std::function<bool()>;

// A private caller is admitted while a handshake place is free for it (`HandshakePlaces`): its place's
// ticket, or none.
std::optional<HandshakePlaces::Ticket> lan_admit(const boost::asio::ip::address& caller, bool known, int socket_fd,
                                                 HandshakePlaces& incoming,
                                                 HandshakePlaces::Clock::time_point now = HandshakePlaces::Clock::now());
// IPv4 10/8, 172.16/12, 192.168/16, 169.254/16; IPv6 fc00::/7, fe80::/10. Nothing else.
bool lan_private_address(const boost::asio::ip::address& address);

// One resolved advertisement: recorded when it names another device with a private address; true
// when this device should dial it now (smaller id, dialling allowed, allow-listed, no live session).
bool lan_on_resolved(LanDirectState& state, std::int64_t own_id, const platform::MdnsResolved& found,
                     const DialAllowed& dial_allowed);

// A LAN session lost through its link (the host's `set_lost_hook`) is dialled again by the device
// that dials for discovery, once `redial_gap` has passed (the peer's end may still be closing), under
// discovery's test: smaller id, dialling allowed, allow-listed and discovered, no live session.
// Installed by the service task.
void lan_redial_when_lost(const std::shared_ptr<LanDirectState>& state, DialAllowed dial_allowed);

// Runs the service until the state is stopped (the caller has set the identity): binds the
// listener, keeps the advertisement up, accepts.
boost::asio::awaitable<void> lan_service_task(std::shared_ptr<LanDirectState> state, platform::MdnsStart mdns,
                                              DialAllowed dial_allowed, LanServiceTimings timings = {});

}  // namespace velorn::core::link::lan
