#pragma once
// Tunnel port lists as the grants keep them after a change: no zeros, ascending, no repeats, at most 32.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velorn::core::grants {

inline constexpr std::size_t k_max_tunnel_ports = 32;

inline std::vector<std::uint16_t> compact_ports(std::vector<std::uint16_t> ports) {
    std::erase(ports, std::uint16_t{0});
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.size() > k_max_tunnel_ports) ports.resize(k_max_tunnel_ports);
    return ports;
}

}  // namespace velorn::core::grants
