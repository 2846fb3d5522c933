#pragma once
// LAN direct at start-up and exit: the `LanDirectState` over the known LAN peers and the session
// registry, published process-wide, and a task that waits (with back-off) until this device's id
// and link identity are known, then runs the LAN-direct service and its discovery through the given
// mDNS layer. The exit stops the service before the sessions end.

#include <chrono>

#include "core/src/link/lan/service.hpp"
#include "platform/include/mdns.hpp"

namespace velorn::core::link::start {

struct LanStartOptions {
    std::chrono::milliseconds identity_retry_first{2'000};
    std::chrono::milliseconds identity_retry_max{60'000};
    lan::LanServiceTimings service;
    // The start of a computer whose user signed out last: no identity is looked up, nothing is
    // advertised, dialled or accepted until `link_lan_sign_in`.
    bool signed_out = false;
};

// Once per process (a later call does nothing); after the link core start-up (it needs the known LAN
// peers and the session registry). The capability probe of LAN direct follows the service's status.
void link_lan_start(platform::MdnsStart mdns, LanStartOptions options = {});
// Sign-out: the LAN identity goes, the allow list empties (its file too), the live LAN sessions end
// and nothing is advertised, dialled or accepted.
void link_lan_sign_out();
// Sign-in: this device's identity is looked up again (with back-off) and the service takes it up.
void link_lan_sign_in(LanStartOptions options = {});
// Stops the service (idempotent, does not wait); sessions already open are left to the exit.
void link_lan_stop();

}  // namespace velorn::core::link::start
