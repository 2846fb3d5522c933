#pragma once
// A strand over a blocking pool: jobs run one at a time, in the order they were posted, each on a pool
// thread. The owner of state that only blocking work touches posts every operation on it here.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/src/ctx/blocking_pool.hpp"

namespace velorn::core::ctx {

class SerialJobs {
public:
    SerialJobs() : m_line(std::make_shared<Line>()) {}
    SerialJobs(const SerialJobs&) = delete;
    SerialJobs& operator=(const SerialJobs&) = delete;

    // Any thread. `job` runs on `pool` after every job posted before it has ended. A pool that is
    // shutting down drops the jobs waiting (they are destroyed unrun).
    void post(BlockingPool& pool, std::move_only_function<void()> job);

private:
    struct Line {
        std::mutex mutex;  // guards the two below
        std::deque<std::move_only_function<void()>> queue;
        bool running = false;  // a pool job is draining the queue
    };
    static void drain(const std::shared_ptr<Line>& line);

    std::shared_ptr<Line> m_line;  // shared with the pool job that drains it
};

}  // namespace velorn::core::ctx
