#pragma once
// Lines about an event that someone outside can repeat at will (a refused connection, say): the first
// few of each interval are logged, the rest only counted, so the log cannot be flooded and still
// tells how many there were. Not thread-safe: one owner, or the owner's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace velorn::log {

class LogBurst {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    struct Take {
        bool log = false;             // log this event's line
        std::uint64_t unlogged = 0;   // events of the interval before it that were not logged, to say first
    };

    LogBurst(std::size_t burst, duration interval) : m_burst(burst), m_interval(interval) {}

    // One more event at `now`.
    Take take(time_point now) {
        Take out;
        if (!m_start || now - *m_start >= m_interval) {
            out.unlogged = std::exchange(m_unlogged, 0);
            m_start = now;
            m_logged = 0;
        }
        if (m_logged < m_burst) {
            ++m_logged;
            out.log = true;
        } else {
            ++m_unlogged;
        }
        return out;
    }

    // When the current interval ends (to report what it did not log); nullopt before any event.
    std::optional<time_point> interval_end() const {
        if (!m_start) return std::nullopt;
        return *m_start + m_interval;
    }

    // The events not logged so far, to report at an interval's end or when the source goes away;
    // counting starts again from zero.
    std::uint64_t take_unlogged() { return std::exchange(m_unlogged, 0); }

  private:
    std::size_t m_burst;
    duration m_interval;
    std::optional<time_point> m_start;
    std::size_t m_logged = 0;
    std::uint64_t m_unlogged = 0;
};

}  // namespace velorn::log
