#pragma once
// Small waiting primitives of the data-channel transport, built on ctx::Pending: a lock held across
// awaits, a wake-everyone signal, and a wait with a deadline.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

#include "core/src/ctx/pending.hpp"

namespace velorn::core::link::rtc::detail {

// A mutex for coroutines: lock() completes when the caller holds it; unlock() hands it to the next
// waiter in arrival order.
class AsyncMutex {
  public:
    ctx::Pending<void> lock();
    void unlock();

  private:
    std::mutex m_mutex;
    bool m_locked = false;
    std::deque<ctx::Completer<void>> m_waiters;
};

// Wakes every waiter at once; a waiter that arrives after a wake waits for the next one.
class WakeSignal {
  public:
    ctx::Pending<void> wait();
    void wake_all();

  private:
    std::mutex m_mutex;
    std::optional<ctx::Completer<void>> m_round;
};

// Waits for `pending` until `deadline`; true when it completed first (with a value or cancelled).
boost::asio::awaitable<bool> wait_until(ctx::Pending<void> pending,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace velorn::core::link::rtc::detail
