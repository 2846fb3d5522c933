#include "core/src/ctx/blocking_pool.hpp"

#include <utility>

namespace velorn::core::ctx {

BlockingPool::BlockingPool(Options options) : m_options(std::move(options)) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_wake.notify_all();
    m_all_done.wait(lock, [&] { return m_live == 0; });
}

bool BlockingPool::post(std::move_only_function<void()> job) {
    std::unique_lock lock(m_mutex);
    if (m_stopping) return false;
    m_queue.push_back(std::move(job));
    if (m_idle >= m_queue.size() || m_live >= m_options.max_threads) {
        lock.unlock();
        m_wake.notify_one();
        return true;
    }
    auto t = NamedThread::spawn(m_options.thread_name, [this] { worker(); });
    if (t) {
        ++m_live;
        t->detach();  // the pool owns it through m_live: the destructor waits for every worker
    } else if (m_live == 0) {
        fatal("failed to spawn thread: " + t.error().text());
    }
    return true;
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(m_mutex);
    return m_live;
}

void BlockingPool::worker() {
    if (m_options.on_thread_start) m_options.on_thread_start();
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_queue.empty()) {
            auto job = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (m_stopping) break;
        ++m_idle;
        const bool woke = m_wake.wait_for(lock, m_options.idle_timeout,
                                          [&] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (!woke) break;  // idle too long
    }
    --m_live;
    m_all_done.notify_all();  // under the lock: after it is released the worker touches nothing of the pool
}

}  // namespace velorn::core::ctx
