#include "app/src/link/media/scenes/tasks.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velorn::app::link::media::scenes {

void ScenesTasks::Pass::release() {
    ScenesTasks* tasks = std::exchange(m_tasks, nullptr);
    if (!tasks) return;
    std::lock_guard lock(tasks->m_mutex);
    if (--tasks->m_passes == 0) tasks->m_returned.notify_all();
}

std::optional<ScenesTasks::Pass> ScenesTasks::enter() {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return std::nullopt;
    ++m_passes;
    return std::optional<Pass>(std::in_place, *this);
}

bool ScenesTasks::stopped() const {
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

boost::asio::awaitable<void> ScenesTasks::nap(std::chrono::milliseconds d) {
    // Registered before the look at the flag, so a stop in between still ends the wait.
    auto woken = m_stopping.wait();
    if (stopped()) co_return;
    (void)co_await core::ctx::wait_until(std::move(woken), std::chrono::steady_clock::now() + d);
}

void ScenesTasks::stop(const std::function<void()>& wake) {
    {
        std::unique_lock lock(m_mutex);
        m_stopped = true;
    }
    m_stopping.wake_all();
    if (wake) wake();
    std::unique_lock lock(m_mutex);
    m_returned.wait(lock, [&] { return m_passes == 0; });
}

void ScenesTasks::reopen() {
    std::lock_guard lock(m_mutex);
    m_stopped = false;
}

ScenesTasks& scenes_tasks() {
    static ScenesTasks tasks;
    return tasks;
}

}  // namespace velorn::app::link::media::scenes
