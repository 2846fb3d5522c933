#include "app/src/link/media/screen/rect.hpp"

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
    std::vector<core::kvm::session::ScreenDto> monitors;
};

}  // namespace

ShownScreensResolver shown_screens_resolver(std::int64_t viewer_device,
                                            std::function<std::vector<core::kvm::session::ScreenDto>()> local_monitors) {
    auto cache = std::make_shared<LocalCache>();
    return [viewer_device, local_monitors = std::move(local_monitors), cache]() -> core::kvm::inject::ShownScreens {
        auto state = cursor_state_find(viewer_device);
        if (!state) return std::nullopt;
        const auto shared = state->monitors();
        std::vector<std::optional<platform::input::Rect>> out;
        out.reserve(shared.size());
        std::lock_guard lock(cache->mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!shared.empty() && local_monitors && (!cache->read_at || now - *cache->read_at >= k_local_refresh)) {
            cache->monitors = local_monitors();
            cache->read_at = now;
        }
        for (const std::string& id : shared) {
            auto it = std::ranges::find(cache->monitors, id, &core::kvm::session::ScreenDto::id);
            if (it == cache->monitors.end() || it->w < 1 || it->h < 1) {
                out.emplace_back();
            } else {
                out.emplace_back(platform::input::Rect{it->x, it->y, it->w, it->h});
            }
        }
        return out;
    };
}

}  // namespace velorn::app::link::media::screen
