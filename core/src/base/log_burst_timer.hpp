#pragma once
// A LogBurst whose interval's count of unlogged events is said when the interval ends, by a timer, so a
// burst that stops is counted too. Thread-safe: the handlers of the events share one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/src/base/log_burst.hpp"

namespace velorn::log {

class TimedLogBurst : public std::enable_shared_from_this<TimedLogBurst> {
  public:
    using Report = std::function<void(std::uint64_t unlogged)>;  // called only with a count above zero

    static std::shared_ptr<TimedLogBurst> make(std::size_t burst, LogBurst::duration interval, Report report) {
        return std::shared_ptr<TimedLogBurst>(new TimedLogBurst(burst, interval, std::move(report)));
    }

    // One more event at `now`; true: log its line. The interval before's count is said first; an event
    // not logged has a timer on `executor` say this interval's count at its end.
    bool take(const boost::asio::any_io_executor& executor,
              LogBurst::time_point now = std::chrono::steady_clock::now()) {
        std::lock_guard lock(m_mutex);
        const auto take = m_burst.take(now);
        say(take.unlogged);
        if (take.log) return true;
        if (!std::exchange(m_report_due, true)) {
            auto timer = std::make_shared<boost::asio::steady_timer>(executor, *m_burst.interval_end() - now);
            timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
                std::lock_guard held(self->m_mutex);
                self->m_report_due = false;
                self->say(self->m_burst.take_unlogged());
            });
        }
        return false;
    }

    // Says what is unlogged now (the source goes away).
    void report_unlogged() {
        std::lock_guard lock(m_mutex);
        say(m_burst.take_unlogged());
    }

  private:
    TimedLogBurst(std::size_t burst, LogBurst::duration interval, Report report)
        : m_burst(burst, interval), m_report(std::move(report)) {}
    void say(std::uint64_t count) {
        if (count) m_report(count);
    }

    std::mutex m_mutex;
    LogBurst m_burst;
    Report m_report;
    bool m_report_due = false;
};

}  // namespace velorn::log
