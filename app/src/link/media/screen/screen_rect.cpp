#include "app/src/link/media/screen/screen_rect.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/src/link/media/screen/cursor_state.hpp"

namespace velorn::app::link::media::screen {
namespace {

inline constexpr std::chrono::seconds k_local_refresh{2};

struct LocalCache {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> read_at;
    std::vector<core::kvm::ScreenDto> monitors;
};

}  // namespace

ScreenRectResolver screen_rect_resolver(std::int64_t viewer_device,
                                        std::function<std::vector<core::kvm::ScreenDto>()> local_monitors) {
    auto cache = std::make_shared<LocalCache>();
    return [viewer_device, local_monitors = std::move(local_monitors),
            cache](std::uint8_t screen) -> std::optional<platform::input::Rect> {
        if (screen == 0) return std::nullopt;
        auto state = cursor_state_find(viewer_device);
        if (!state) return std::nullopt;
        const auto shared = state->monitors();
        if (screen > shared.size()) return std::nullopt;
        const std::string& id = shared[screen - 1];
        std::lock_guard lock(cache->mutex);
        const auto now = std::chrono::steady_clock::now();
        if (local_monitors && (!cache->read_at || now - *cache->read_at >= k_local_refresh)) {
            cache->monitors = local_monitors();
            cache->read_at = now;
        }
        auto it = std::ranges::find(cache->monitors, id, &core::kvm::ScreenDto::id);
        if (it == cache->monitors.end() || it->w < 1 || it->h < 1) return std::nullopt;
        return platform::input::Rect{it->x, it->y, it->w, it->h};
    };
}

}  // namespace velorn::app::link::media::screen
