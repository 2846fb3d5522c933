#pragma once
// When a capture hands a picture to its track: at most once per 0.8 frame interval, the first at once.
// A change that comes within the gap is not lost: the capture waits only until the gap ends and then
// sends the picture as it is then, so the last picture of a burst always reaches the viewer.

#include <chrono>
#include <cstdint>

namespace velorn::app::link::media::screen {

class FramePacer {
  public:
    using Clock = std::chrono::steady_clock;

    // fps 1 ... 60; below 2 the interval is one second.
    FramePacer(std::uint32_t fps, Clock::time_point start);

    // The screen changed (or a key frame was asked for) since the last picture sent.
    void changed() { m_pending = true; }
    bool pending() const { return m_pending; }
    // Whether the picture goes out now.
    bool due(Clock::time_point now) const { return m_pending && now - m_last >= m_gap; }
    void sent(Clock::time_point now);
    // How long the capture may wait for changes: up to `longest`, and no longer than until a pending
    // picture is due.
    std::chrono::milliseconds wait_for(Clock::time_point now, std::chrono::milliseconds longest) const;

    std::chrono::microseconds interval() const { return m_interval; }

  private:
    std::chrono::microseconds m_interval;
    std::chrono::microseconds m_gap;
    Clock::time_point m_last;
    bool m_pending = true;  // the first picture goes out at once
};

}  // namespace velorn::app::link::media::screen
