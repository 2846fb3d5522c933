#include "app/src/link/media/screen/frame_pacer.hpp"

#include <algorithm>

namespace velorn::app::link::media::screen {

FramePacer::FramePacer(std::uint32_t fps, Clock::time_point start)
    : m_interval(fps < 2 ? std::chrono::microseconds(1'000'000) : std::chrono::microseconds(1'000'000 / fps)),
      m_gap(m_interval * 4 / 5),
      m_last(start - m_interval) {}

void FramePacer::sent(Clock::time_point now) {
    m_last = now;
    m_pending = false;
}

std::chrono::milliseconds FramePacer::wait_for(Clock::time_point now, std::chrono::milliseconds longest) const {
    if (!m_pending) return longest;
    const auto left = m_last + m_gap - now;
    if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
    // Rounded up: waking a little late sends the picture; waking early would only wait again.
    return std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(left));
}

}  // namespace velorn::app::link::media::screen
