#pragma once
// Holds the first call of a hook until the test releases it, so the test can act while that call
// waits (a slow send racing newer work). Later calls pass straight through.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velorn::test {

class FirstCallHold {
public:
    // Called from the hook: the first call waits here until release().
    void enter() {
        std::unique_lock lock(m_mutex);
        if (!m_armed) return;
        m_armed = false;
        m_held = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_released; });
    }

    // True once the first call is waiting, false when none came within `limit`.
    bool wait_held(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_held; });
    }

    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_armed = true, m_held = false, m_released = false;
};

}  // namespace velorn::test
