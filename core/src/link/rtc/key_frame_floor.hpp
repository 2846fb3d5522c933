#pragma once
// The floor under a sending track's forced key frames: a peer asking again and again (picture loss
// indications, full intra requests) gets at most one key frame per gap. A request inside the gap is
// kept for the first picture after it, never dropped.

#include <chrono>
#include <optional>

namespace velorn::core::link::rtc {

inline constexpr std::chrono::milliseconds k_key_frame_gap{500};

class KeyFrameFloor {
  public:
    using Clock = std::chrono::steady_clock;

    explicit KeyFrameFloor(std::chrono::milliseconds gap = k_key_frame_gap) : m_gap(gap) {}

    // Whether the picture encoded at `now` goes out as a key frame; `asked`: the stack asks for one
    // with this picture.
    bool key_now(bool asked, Clock::time_point now) {
        m_pending = m_pending || asked;
        if (!m_pending || (m_last && now - *m_last < m_gap)) return false;
        m_pending = false;
        m_last = now;
        return true;
    }
    // A new encoder setup: its first key frame is not held back.
    void reset() { m_last.reset(); }

  private:
    std::chrono::milliseconds m_gap;
    bool m_pending = false;
    std::optional<Clock::time_point> m_last;
};

}  // namespace velorn::core::link::rtc
