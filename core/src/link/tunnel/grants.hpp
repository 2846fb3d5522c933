#pragma once
// The tunnels' questions answered from the process-wide grants, and the link services' start of the
// tunnels: channel service, session listener, grants listener and the usage report's counters.

#include <memory>

#include "core/src/link/tunnel/port_tunnel.hpp"

namespace velorn::core::link::tunnel {

// Serving side: the peer's grant holds the tunnel feature for the key the peer proved (the consent
// gate's check) and lists the port. Dialing side: the ports the device granted to this device.
std::shared_ptr<TunnelAccess> grants_tunnel_access();

// Once per process: installs the grants access on `state`, registers the tunnel channel service (when
// the capability registry has not), the session listener that drops a closed session's tunnels, the
// grants listener that closes tunnels whose port was withdrawn, and the refresh hook that reports the
// tunnels' traffic.
void tunnel_services_start(std::shared_ptr<TunnelState> state);

}  // namespace velorn::core::link::tunnel
