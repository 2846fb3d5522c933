#pragma once
// A queue read by one coroutine at a time: push never waits (the caller bounds what it puts in),
// pop waits for an item or the queue's end. Items already queued are still read after close.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "core/src/ctx/pending.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::core::link::tunnel {

template <class T>
class AsyncQueue {
  public:
    // False when the queue is closed (the item is dropped).
    bool push(T item) {
        std::optional<ctx::Completer<void>> wake;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return false;
            m_items.push_back(std::move(item));
            wake.swap(m_waiter);
        }
        if (wake) wake->set();
        return true;
    }

    // Items pushed before are still read; nothing more is taken.
    void close() {
        std::optional<ctx::Completer<void>> wake;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            wake.swap(m_waiter);
        }
        if (wake) wake->set();
    }

    bool closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

    // The front item when there is one and `take` accepts it; never waits.
    template <class Take>
    std::optional<T> try_pop_if(Take take) {
        std::lock_guard lock(m_mutex);
        if (m_items.empty() || !take(m_items.front())) return std::nullopt;
        std::optional<T> item(std::move(m_items.front()));
        m_items.pop_front();
        return item;
    }

    // `join` on the last item, under the queue's lock (an item still queued is the reader's only once
    // popped); the default value when the queue is empty.
    template <class Join>
    auto join_back(Join join) -> decltype(join(std::declval<T&>())) {
        std::lock_guard lock(m_mutex);
        if (m_items.empty()) return {};
        return join(m_items.back());
    }

    // The next item, or none once the queue is closed and empty. With JoinResume::InPlace a push made
    // on a worker of the reader's io_context resumes the reader there at once, inside the push.
    boost::asio::awaitable<std::optional<T>> pop(ctx::JoinResume resume = ctx::JoinResume::Deferred) {
        for (;;) {
            ctx::Pending<void> woken;
            {
                std::lock_guard lock(m_mutex);
                if (!m_items.empty()) {
                    std::optional<T> item(std::move(m_items.front()));
                    m_items.pop_front();
                    co_return item;
                }
                if (m_closed) co_return std::nullopt;
                if (!m_waiter) m_waiter.emplace();
                woken = m_waiter->pending();
            }
            co_await ctx::async_join(woken, boost::asio::use_awaitable, resume);
        }
    }

  private:
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
    bool m_closed = false;
    std::optional<ctx::Completer<void>> m_waiter;
};

}  // namespace velorn::core::link::tunnel
