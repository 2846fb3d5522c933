#pragma once
// Taken before a device-list fetch starts: what was recorded since (a LAN peer, a port tunnel) may be
// newer than the list, which then keeps it.

#include <cstdint>

namespace velorn::core::link::service {

struct PeersListMark {
    std::uint64_t tunnels = 0;  // TunnelState::tunnel_mark
    std::uint64_t lan = 0;      // LanPeers::mark
};

}  // namespace velorn::core::link::service
