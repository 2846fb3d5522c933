#include "core/src/link/tunnel/counters.hpp"

#include <map>
#include <mutex>

namespace velorn::core::link::tunnel {
namespace {

struct DeviceCounters {
    std::mutex mutex;
    std::map<std::int64_t, std::shared_ptr<TunnelCounters>> table;
};

DeviceCounters& device_counters() {
    static DeviceCounters counters;
    return counters;
}

}  // namespace

std::shared_ptr<TunnelCounters> tunnel_device_counters(std::int64_t device_id) {
    auto& d = device_counters();
    std::lock_guard lock(d.mutex);
    auto& slot = d.table[device_id];
    if (!slot) slot = std::make_shared<TunnelCounters>();
    return slot;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> tunnel_take_counters(std::int64_t device_id) {
    std::shared_ptr<TunnelCounters> counters;
    {
        auto& d = device_counters();
        std::lock_guard lock(d.mutex);
        auto it = d.table.find(device_id);
        if (it == d.table.end()) return std::nullopt;
        counters = it->second;
    }
    return std::pair{counters->bytes_up.exchange(0), counters->bytes_down.exchange(0)};
}

}  // namespace velorn::core::link::tunnel
