#include "core/src/ctx/serial_jobs.hpp"

#include <utility>

namespace velorn::core::ctx {

void SerialJobs::post(BlockingPool& pool, std::move_only_function<void()> job) {
    {
        std::lock_guard lock(m_line->mutex);
        m_line->queue.push_back(std::move(job));
        if (std::exchange(m_line->running, true)) return;
    }
    if (pool.post([line = m_line] { drain(line); })) return;
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(m_line->mutex);
        dropped.swap(m_line->queue);
        m_line->running = false;
    }
}

void SerialJobs::drain(const std::shared_ptr<Line>& line) {
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::lock_guard lock(line->mutex);
            if (line->queue.empty()) {
                line->running = false;
                return;
            }
            job = std::move(line->queue.front());
            line->queue.pop_front();
        }
        job();
    }
}

}  // namespace velorn::core::ctx
