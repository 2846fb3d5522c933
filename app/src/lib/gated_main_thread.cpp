#include "app/src/lib/gated_main_thread.hpp"

#include <utility>

namespace velorn::app::lib {

void GatedMainThread::Queue::run_one() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex);
        if (closed || waiting.empty()) return;
        fn = std::move(waiting.front());
        waiting.pop_front();
    }
    fn();
}

GatedMainThread::GatedMainThread(shell::MainThread& loop) : m_loop(loop), m_queue(std::make_shared<Queue>()) {}

GatedMainThread::~GatedMainThread() { close(); }

void GatedMainThread::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_queue->mutex);
        // Goes unrun on the GTK thread, where what it holds expects to go.
        if (m_queue->closed) return m_loop.post([dropped = std::move(fn)] {});
        m_queue->waiting.push_back(std::move(fn));
    }
    m_loop.post([queue = m_queue] { queue->run_one(); });
}

shell::Waited GatedMainThread::run_waiting(std::function<void()> fn, std::chrono::milliseconds limit) {
    {
        // Work that would not run is not waited for.
        std::lock_guard lock(m_queue->mutex);
        if (m_queue->closed) return shell::Waited::exiting;
    }
    return m_loop.run_waiting(
        [queue = m_queue, fn = std::move(fn)] {
            {
                std::lock_guard lock(queue->mutex);
                if (queue->closed) return;
            }
            fn();
        },
        limit);
}

void GatedMainThread::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_queue->mutex);
        m_queue->closed = true;
        dropped.swap(m_queue->waiting);
    }
    // `dropped` goes here, unlocked: what the work held may post again, and that goes unrun.
}

}  // namespace velorn::app::lib
