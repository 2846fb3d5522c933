#include "app/src/link/media/screen/band_pool.hpp"

#include <atomic>

namespace velorn::app::link::media::screen {

struct BandPool::Job {
    const std::function<void(std::size_t)>* part = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable done_cv;
    std::size_t done = 0;
};

BandPool::BandPool(std::size_t threads) {
    for (std::size_t i = 1; i < threads; ++i) {
        auto t = NamedThread::spawn("link-nv12", [this] { worker(); });
        if (!t) break;
        m_workers.push_back(std::move(*t));
    }
}

BandPool::~BandPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_workers) t.join();
}

void BandPool::work_on(Job& job) {
    for (;;) {
        const std::size_t k = job.next.fetch_add(1);
        if (k >= job.count) return;
        (*job.part)(k);
        std::lock_guard lock(job.mutex);
        if (++job.done == job.count) job.done_cv.notify_all();
    }
}

void BandPool::worker() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(m_mutex);
            for (;;) {
                // Jobs whose parts are all claimed leave the queue; their callers finish them.
                while (!m_queue.empty() && m_queue.front()->next.load() >= m_queue.front()->count) m_queue.pop_front();
                if (m_stopping) return;
                if (!m_queue.empty()) break;
                m_wake.wait(lock);
            }
            job = m_queue.front();
        }
        work_on(*job);
    }
}

void BandPool::run(std::size_t count, const std::function<void(std::size_t)>& part) {
    if (count == 0) return;
    auto job = std::make_shared<Job>();
    job->part = &part;
    job->count = count;
    if (count > 1 && !m_workers.empty()) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(job);
        }
        m_wake.notify_all();
    }
    work_on(*job);
    {
        std::unique_lock lock(job->mutex);
        job->done_cv.wait(lock, [&] { return job->done == job->count; });
    }
    // Taken off the queue here when no worker got to it.
    std::lock_guard lock(m_mutex);
    std::erase(m_queue, job);
}

}  // namespace velorn::app::link::media::screen
