#pragma once
// A process-wide list of shared callbacks that only grows: added under its lock, handed out as a
// copy so that callers call them with no lock held.

#include <memory>
#include <mutex>
#include <vector>

namespace velorn {

template <class Listener>
class ListenerList {
  public:
    void add(std::shared_ptr<const Listener> listener) {
        if (!listener) return;
        std::lock_guard lock(m_mutex);
        m_listeners.push_back(std::move(listener));
    }
    std::vector<std::shared_ptr<const Listener>> copy() const {
        std::lock_guard lock(m_mutex);
        return m_listeners;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<const Listener>> m_listeners;
};

}  // namespace velorn
