#pragma once
// An idle time the test sets; none until it does.

#include <mutex>

#include "platform/include/idle_time.hpp"

namespace velorn::platform {

class FixedIdleTime final : public IdleTime {
  public:
    std::optional<std::chrono::milliseconds> idle() const override {
        std::lock_guard lock(m_mutex);
        return m_idle;
    }
    void set(std::optional<std::chrono::milliseconds> v) {
        std::lock_guard lock(m_mutex);
        m_idle = v;
    }

  private:
    mutable std::mutex m_mutex;
    std::optional<std::chrono::milliseconds> m_idle;
};

}  // namespace velorn::platform
