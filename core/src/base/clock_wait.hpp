#pragma once
// Waiting on a condition variable with the limit on a Clock: the system clock waits in one go, any
// other clock is looked at in short real steps, so a test that moves it ends the wait without sleeping.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/src/base/clock.hpp"

namespace velorn {

// True when `pred` held before `limit` passed on `clock`; `lock` is held on return.
template <class Pred>
bool wait_on_clock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Clock& clock,
                   std::chrono::steady_clock::duration limit, Pred pred) {
    if (&clock == &SystemClock::instance()) return cv.wait_for(lock, limit, pred);
    constexpr std::chrono::steady_clock::duration k_step = std::chrono::milliseconds(2);
    const auto deadline = clock.now() + limit;
    for (;;) {
        if (pred()) return true;
        const auto now = clock.now();
        if (now >= deadline) return false;
        cv.wait_for(lock, std::min(deadline - now, k_step));
    }
}

}  // namespace velorn
