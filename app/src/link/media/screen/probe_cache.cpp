#include "app/src/link/media/screen/probe_cache.hpp"

#include <mutex>

namespace velorn::app::link::media::screen {
namespace {

struct ProbeCache {
    std::mutex mutex;
    std::optional<core::link::caps_registry::Cap> cap;
    std::chrono::steady_clock::time_point at;
};

ProbeCache& probe_cache() {
    static ProbeCache cache;
    return cache;
}

}  // namespace

void screen_probe_cache_store(std::optional<core::link::caps_registry::Cap> cap, std::chrono::steady_clock::time_point now) {
    auto& c = probe_cache();
    std::lock_guard lock(c.mutex);
    c.cap = std::move(cap);
    c.at = now;
}

std::optional<core::link::caps_registry::Cap> screen_probe_cache_get(std::chrono::steady_clock::time_point now) {
    auto& c = probe_cache();
    std::lock_guard lock(c.mutex);
    if (!c.cap || (now > c.at && now - c.at >= k_screen_failure_kept)) return std::nullopt;
    return c.cap;
}

}  // namespace velorn::app::link::media::screen
