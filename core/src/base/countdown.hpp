#pragma once
// A count of pieces of work that threads finish one by one, waited on with a limit: shared by the work
// (as a shared_ptr) so a piece that ends after the waiter gave up still has it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/src/base/clock.hpp"
#include "core/src/base/clock_wait.hpp"

namespace velorn {

class Countdown {
public:
    explicit Countdown(std::size_t count) : m_count(count) {}

    void done() {
        std::lock_guard lock(m_mutex);
        if (m_count > 0) --m_count;
        m_changed.notify_all();
    }

    // True when every piece was done within `limit` on `clock`.
    bool wait(std::chrono::steady_clock::duration limit, const Clock& clock = SystemClock::instance()) {
        std::unique_lock lock(m_mutex);
        return wait_on_clock(m_changed, lock, clock, limit, [&] { return m_count == 0; });
    }

    std::size_t left() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;  // guards m_count
    std::condition_variable m_changed;
    std::size_t m_count;
};

}  // namespace velorn
