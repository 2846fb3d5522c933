#pragma once
// A track's key-frame requester with a floor of its own: however many callers ask (the receive task,
// explicit requests, size and monitor changes, the watchdog), the peer gets at most one picture loss
// indication per 300 ms for that track. Any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/base/clock.hpp"

namespace velorn::app::link::media::view {

inline constexpr std::chrono::milliseconds k_keyframe_spacing{300};

class KeyFrameFloor {
  public:
    // `clock` outlives the floor.
    KeyFrameFloor(std::function<void()> request, const Clock& clock) : m_request(std::move(request)), m_clock(clock) {}

    // Passes the request on unless one went out less than 300 ms ago; true when it went out.
    bool request() {
        {
            std::lock_guard lock(m_mutex);
            const auto now = m_clock.now();
            if (m_last && now - *m_last < k_keyframe_spacing) return false;
            m_last = now;
        }
        if (m_request) m_request();
        return true;
    }

  private:
    std::function<void()> m_request;
    const Clock& m_clock;
    std::mutex m_mutex;  // guards m_last
    std::optional<std::chrono::steady_clock::time_point> m_last;
};

// The requester as the view keeps it: shared by the track's entry and its receive task.
inline std::function<void()> keyframe_with_floor(std::function<void()> request, const Clock& clock) {
    auto floor = std::make_shared<KeyFrameFloor>(std::move(request), clock);
    return [floor] { floor->request(); };
}

}  // namespace velorn::app::link::media::view
