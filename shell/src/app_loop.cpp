#include "shell/include/app_loop.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace velorn::shell {

struct MainThread::Waiting {
    std::mutex mutex;
    std::condition_variable wake;
};

MainThread::MainThread() : m_waiting(std::make_shared<Waiting>()) {}

void MainThread::wake_waiting_calls() {
    // Taken once: a waiter between its check and its wait gets the wake.
    { std::lock_guard lock(m_waiting->mutex); }
    m_waiting->wake.notify_all();
}

Waited MainThread::run_waiting(std::function<void()> fn, std::chrono::milliseconds limit) {
    if (exit_begun()) return Waited::exiting;
    auto waiting = m_waiting;
    auto done = std::make_shared<bool>(false);  // guarded by the waiting mutex
    post([fn = std::move(fn), waiting, done] {
        fn();
        {
            std::lock_guard lock(waiting->mutex);
            *done = true;
        }
        waiting->wake.notify_all();
    });
    std::unique_lock lock(waiting->mutex);
    if (!waiting->wake.wait_for(lock, limit, [&] { return *done || exit_begun(); })) return Waited::timed_out;
    return *done ? Waited::answered : Waited::exiting;
}

}  // namespace velorn::shell
