#pragma once
// Small waiting primitives for coroutines, built on Pending: a lock held across awaits, a
// wake-everyone signal, and a wait with a deadline.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::core::ctx {

// A mutex for coroutines: lock() completes when the caller holds it; unlock() hands it to the next
// waiter in arrival order.
class AsyncMutex {
  public:
    Pending<void> lock();
    // Takes the mutex when it is free; never waits.
    bool try_lock();
    void unlock();

  private:
    std::mutex m_mutex;
    bool m_locked = false;
    std::deque<Completer<void>> m_waiters;
};

// Holds `mutex` once this completes: at once, without a wait's allocations or a trip through the
// executor, when it is free.
boost::asio::awaitable<void> async_lock(AsyncMutex& mutex);

// Unlocks when it goes out of scope.
class AsyncMutexGuard {
  public:
    explicit AsyncMutexGuard(AsyncMutex& mutex) : m_mutex(&mutex) {}
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { m_mutex->unlock(); }

  private:
    AsyncMutex* m_mutex;
};

// Wakes every waiter at once; a waiter that arrives after a wake waits for the next one.
class WakeSignal {
  public:
    Pending<void> wait();
    void wake_all();

  private:
    std::mutex m_mutex;
    std::optional<Completer<void>> m_round;
};

// Waits for `pending` until `deadline`; true when it completed first (with a value or cancelled).
boost::asio::awaitable<bool> wait_until(Pending<void> pending,
                                        std::chrono::steady_clock::time_point deadline);

// The same with `deadline` on `clock`: a clock other than the system's is looked at in short real
// steps, so a test that moves it ends the wait without sleeping.
boost::asio::awaitable<bool> wait_until(Pending<void> pending, const Clock& clock,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace velorn::core::ctx
