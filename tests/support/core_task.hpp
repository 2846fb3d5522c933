#pragma once
// Driving the core runtime from a test's own thread: run a coroutine there and wait for it, or wait
// for a condition with a bound.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "core/src/ctx/spawn.hpp"

namespace velorn::test::core_task {

// Runs `task` on the core runtime and waits for it; a task that failed throws its error's text.
template <class T>
T run(boost::asio::awaitable<T> task) {
    auto joined = core::ctx::core_spawn(std::move(task)).join();
    if (!joined) throw std::runtime_error("task failed: " + joined.error().what);
    if constexpr (!std::is_void_v<T>) return std::move(*joined);
}

// Polls `done` until it holds or `within` passed: a guard against a hang, never a timing assertion.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace velorn::test::core_task
