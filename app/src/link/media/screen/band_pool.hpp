#pragma once
// A fixed set of threads that run the numbered parts of one job together with the caller: the
// picture conversion cuts a large picture into bands and has them converted at once, without
// starting threads per picture. Shared by every capture; jobs of several captures queue in turn.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/base/thread.hpp"

namespace velorn::app::link::media::screen {

class BandPool {
public:
    // `threads` counts the caller: threads - 1 workers are started ("link-nv12"). A worker that
    // cannot be started leaves its share to the others and the caller.
    explicit BandPool(std::size_t threads);
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;
    ~BandPool();

    // How many parts run at once: the workers and the caller.
    std::size_t threads() const { return m_workers.size() + 1; }

    // Runs part(0) ... part(count - 1), each once, on the workers and the calling thread; returns when
    // all have ended. `part` must not throw.
    void run(std::size_t count, const std::function<void(std::size_t)>& part);

private:
    struct Job;
    void worker();
    static void work_on(Job& job);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_queue;
    bool m_stopping = false;
    std::vector<NamedThread> m_workers;
};

}  // namespace velorn::app::link::media::screen
