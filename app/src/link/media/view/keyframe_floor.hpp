#pragma once
// A track's key-frame requester with a floor of its own: however many callers ask (the receive task,
// explicit requests, size and monitor changes, the watchdog), the peer gets at most one picture loss
// indication per 300 ms for that track. A request inside the 300 ms is kept, not lost: it goes out
// with the track's first frame after them. Any thread.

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

    // Passes the request on unless one went out less than 300 ms ago, in which case it is kept for
    // due(); true when it went out.
    bool request() {
        {
            std::lock_guard lock(m_mutex);
            const auto now = m_clock.now();
            if (m_last && now - *m_last < k_keyframe_spacing) {
                m_kept = true;
                return false;
            }
            m_last = now;
            m_kept = false;
        }
        if (m_request) m_request();
        return true;
    }

    // Sends a kept request once 300 ms have passed since the last one went out; the track's receiver
    // calls it for each frame. True when it went out.
    bool due() {
        {
            std::lock_guard lock(m_mutex);
            if (!m_kept) return false;
            const auto now = m_clock.now();
            if (m_last && now - *m_last < k_keyframe_spacing) return false;
            m_last = now;
            m_kept = false;
        }
        if (m_request) m_request();
        return true;
    }

  private:
    std::function<void()> m_request;
    const Clock& m_clock;
    std::mutex m_mutex;  // guards m_last and m_kept
    std::optional<std::chrono::steady_clock::time_point> m_last;
    bool m_kept = false;  // a request came inside the floor
};

// The requester as the view keeps it: shared by the track's entry and its receive task.
inline std::function<void()> keyframe_with_floor(std::function<void()> request, const Clock& clock) {
    auto floor = std::make_shared<KeyFrameFloor>(std::move(request), clock);
    return [floor] { floor->request(); };
}

}  // namespace velorn::app::link::media::view
