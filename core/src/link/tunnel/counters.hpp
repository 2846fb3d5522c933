#pragma once
// Traffic counters of tunnels: one record per tunnel (its open local connections) and one per peer
// device for the whole process (bytes both ways at either end, open served connections).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace velorn::core::link::tunnel {

struct TunnelCounters {
    std::atomic<std::uint64_t> bytes_up{0};
    std::atomic<std::uint64_t> bytes_down{0};
    std::atomic<std::uint64_t> conns{0};
};

// The device's counters, made at zero on first use and shared by every caller.
std::shared_ptr<TunnelCounters> tunnel_device_counters(std::int64_t device_id);
// The device's bytes up and down since the last call (both then start again at zero), or none when
// the device has no counters.
std::optional<std::pair<std::uint64_t, std::uint64_t>> tunnel_take_counters(std::int64_t device_id);

}  // namespace velorn::core::link::tunnel
