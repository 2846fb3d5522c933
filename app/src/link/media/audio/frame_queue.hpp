#pragma once
// A bounded hand-over queue between an audio device callback and a worker: the sender offers without
// waiting (a full or closed queue drops the item), one item or several at once, the receiver waits
// with a time-out. Shared by both
// ends; closing either end is seen by the other.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velorn::app::link::media::audio {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : m_capacity(capacity) {}

    // Never waits beyond the short hand-over; false when the item was dropped.
    bool try_send(T item) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_items.size() >= m_capacity) return false;
            m_items.push_back(std::move(item));
        }
        m_cv.notify_one();
        return true;
    }

    // Offers the items in order as one hand-over: the receiver wakes once and finds all that were
    // taken. Those past a full queue (or all, once it is closed) are dropped; the count taken.
    template <class It>
    std::size_t try_send_all(It first, It last) {
        std::size_t taken = 0;
        {
            std::lock_guard lock(m_mutex);
            for (; !m_closed && first != last && m_items.size() < m_capacity; ++first, ++taken)
                m_items.push_back(std::move(*first));
        }
        if (taken > 0) m_cv.notify_one();
        return taken;
    }

    // Raises the capacity to at least `capacity` (never lowers it).
    void hold_at_least(std::size_t capacity) {
        std::lock_guard lock(m_mutex);
        if (capacity > m_capacity) m_capacity = capacity;
    }
    std::size_t capacity() const {
        std::lock_guard lock(m_mutex);
        return m_capacity;
    }

    // The next item, or none after `timeout` or once the queue is closed and empty.
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, timeout, [&] { return !m_items.empty() || m_closed; });
        if (m_items.empty()) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    // The next item if one is waiting; never waits.
    std::optional<T> try_recv() {
        std::lock_guard lock(m_mutex);
        if (m_items.empty()) return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_cv.notify_all();
    }
    bool closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_items.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<T> m_items;
    std::size_t m_capacity;
    bool m_closed = false;
};

}  // namespace velorn::app::link::media::audio
