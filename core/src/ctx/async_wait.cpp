#include "core/src/ctx/async_wait.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <memory>

#include "core/src/ctx/spawn.hpp"

namespace velorn::core::ctx {

Pending<void> AsyncMutex::lock() {
    std::lock_guard guard(m_mutex);
    if (!m_locked) {
        m_locked = true;
        return Pending<void>::ready();
    }
    m_waiters.emplace_back();
    return m_waiters.back().pending();
}

bool AsyncMutex::try_lock() {
    std::lock_guard guard(m_mutex);
    if (m_locked) return false;
    m_locked = true;
    return true;
}

boost::asio::awaitable<void> async_lock(AsyncMutex& mutex) {
    if (mutex.try_lock()) co_return;
    co_await async_join(mutex.lock());
}

void AsyncMutex::unlock() {
    std::optional<Completer<void>> next;
    {
        std::lock_guard guard(m_mutex);
        if (m_waiters.empty()) {
            m_locked = false;
            return;
        }
        next.emplace(std::move(m_waiters.front()));
        m_waiters.pop_front();
    }
    next->set();  // the lock passes to that waiter
}

Pending<void> WakeSignal::wait() {
    std::lock_guard guard(m_mutex);
    if (!m_round) m_round.emplace();
    return m_round->pending();
}

void WakeSignal::wake_all() {
    std::optional<Completer<void>> round;
    {
        std::lock_guard guard(m_mutex);
        round.swap(m_round);
    }
    if (round) round->set();
}

namespace {

// Whichever of the awaited value and the timer comes first answers.
struct Race {
    std::mutex mutex;
    std::optional<Completer<bool>> answer;

    void finish(bool completed) {
        std::optional<Completer<bool>> taken;
        {
            std::lock_guard guard(mutex);
            taken.swap(answer);
        }
        if (taken) taken->set(completed);
    }
};

}  // namespace

boost::asio::awaitable<bool> wait_until(Pending<void> pending,
                                        std::chrono::steady_clock::time_point deadline) {
    if (pending.is_ready()) co_return true;
    auto race = std::make_shared<Race>();
    race->answer.emplace();
    Pending<bool> first = race->answer->pending();

    // The timer is started and cancelled only here, on the waiting coroutine. The value's callback
    // holds the race alone: the value may come after this runtime and its timers are gone.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    timer.async_wait([race](const boost::system::error_code&) { race->finish(false); });
    pending.on_ready([race](const Joined<void>&) { race->finish(true); });
    auto joined = co_await async_join(first);
    timer.cancel();
    co_return joined && *joined;
}

boost::asio::awaitable<bool> wait_until(Pending<void> pending, const Clock& clock,
                                        std::chrono::steady_clock::time_point deadline) {
    if (&clock == &SystemClock::instance()) {
        auto whole = wait_until(std::move(pending), deadline);
        co_return co_await std::move(whole);
    }
    constexpr std::chrono::steady_clock::duration k_step = std::chrono::milliseconds(2);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        if (pending.is_ready()) co_return true;
        const auto now = clock.now();
        if (now >= deadline) co_return false;
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, k_step));
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
}

}  // namespace velorn::core::ctx
