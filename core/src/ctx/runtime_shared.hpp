#pragma once
// Internals shared by a Runtime and its handles.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "core/src/ctx/blocking_pool.hpp"

namespace velorn::core::ctx {

struct RuntimeShared {
    std::string name;
    boost::asio::io_context io;
    std::unique_ptr<BlockingPool> blocking;
};

}  // namespace velorn::core::ctx
