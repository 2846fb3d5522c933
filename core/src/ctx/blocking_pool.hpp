#pragma once
// Threads for blocking work (disk walks, hashing, key derivation): grows on demand up to a cap, and
// threads idle for a while end. The destructor runs what is queued and waits for every thread to end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/base/thread.hpp"

namespace velorn::core::ctx {

class BlockingPool {
public:
    struct Options {
        std::string thread_name;
        std::size_t max_threads = 64;
        std::chrono::milliseconds idle_timeout{10'000};
        std::function<void()> on_thread_start;  // runs first on every pool thread
    };

    explicit BlockingPool(Options options);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Queues a job. Returns false after shutdown began.
    bool post(std::move_only_function<void()> job);

    std::size_t thread_count() const;

private:
    void worker();

    Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_all_done;
    std::deque<std::move_only_function<void()>> m_queue;
    std::size_t m_live = 0;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

}  // namespace velorn::core::ctx
