#pragma once
// The pace at which captured frames go on the link: that of their time stamps. A source may hand over
// seconds of sound at once; sent as it comes, such a block reaches the peer as one burst that its
// playout cannot hold. Each frame is due at the anchor plus its stamp; the anchor is the latest that
// any frame's arrival allows, so a frame that comes late goes at once and sets the pace for those
// after it, and nothing waits longer than the source's own blocks make it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace velorn::app::link::mic {

class FramePacer {
  public:
    using Clock = std::chrono::steady_clock;
    // When the frame stamped `ts_us` (the capture's clock) goes, given that it is there at `now`.
    Clock::time_point due(std::uint64_t ts_us, Clock::time_point now) {
        const auto stamp = std::chrono::microseconds(ts_us);
        const auto anchor = now - std::chrono::duration_cast<Clock::duration>(stamp);
        if (!m_anchor || anchor > *m_anchor) m_anchor = anchor;
        return *m_anchor + std::chrono::duration_cast<Clock::duration>(stamp);
    }

  private:
    std::optional<Clock::time_point> m_anchor;
};

}  // namespace velorn::app::link::mic
