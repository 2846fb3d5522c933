#pragma once
// Internals shared by a Runtime and its handles.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "core/src/ctx/blocking_pool.hpp"

namespace velorn::core::ctx {

struct RuntimeShared {
    // `concurrency_hint` 1 for a runtime of one worker: Asio then queues a worker's own posts on that
    // worker without locking and never wakes another thread to take over its polling.
    explicit RuntimeShared(int concurrency_hint) : io(concurrency_hint) {}

    std::string name;
    boost::asio::io_context io;
    std::unique_ptr<BlockingPool> blocking;
};

}  // namespace velorn::core::ctx
