#pragma once
// Services found by a browse that wait for a resolver: the wanted ones first, each kind in the order
// found, at most `max` in all. A wanted one is kept when the queue is full: the newest unwanted one
// makes room for it.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>

namespace velorn::platform {

template <class T>
class ResolveQueue {
  public:
    explicit ResolveQueue(std::size_t max) : m_max(max) {}

    // False when `item` waits already or found no room.
    bool push(T item, bool wanted) {
        if (contains(m_wanted, item) || contains(m_others, item)) return false;
        if (size() >= m_max) {
            if (!wanted || m_others.empty()) return false;
            m_others.pop_back();
        }
        (wanted ? m_wanted : m_others).push_back(std::move(item));
        return true;
    }
    void erase(const T& item) {
        std::erase(m_wanted, item);
        std::erase(m_others, item);
    }
    std::optional<T> pop() {
        auto& from = m_wanted.empty() ? m_others : m_wanted;
        if (from.empty()) return std::nullopt;
        T next = std::move(from.front());
        from.pop_front();
        return next;
    }
    std::size_t size() const { return m_wanted.size() + m_others.size(); }

  private:
    static bool contains(const std::deque<T>& queue, const T& item) {
        return std::find(queue.begin(), queue.end(), item) != queue.end();
    }
    std::size_t m_max;
    std::deque<T> m_wanted;
    std::deque<T> m_others;
};

}  // namespace velorn::platform
