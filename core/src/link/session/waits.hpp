#pragma once
// Waits of the session's tasks: a one-shot answer with a time limit, and a pause.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::core::link::session {

// Completes when `p` does. A plain function: g++ 12 miscompiles init-captures made in coroutines.
template <class T>
ctx::Pending<void> completion_of(const ctx::Pending<T>& p) {
    auto done = std::make_shared<ctx::Completer<void>>();
    auto out = done->pending();
    p.on_ready([done](const ctx::Joined<T>&) { done->set(); });
    return out;
}

// The answer (a value, or cancelled when its producer was dropped), or none when `limit` passed first.
template <class T>
boost::asio::awaitable<std::optional<ctx::Joined<T>>> wait_answer(ctx::Pending<T> p, std::chrono::milliseconds limit) {
    auto done = completion_of(p);
    const bool in_time = co_await ctx::wait_until(done, std::chrono::steady_clock::now() + limit);
    if (!in_time) co_return std::nullopt;
    co_return p.join();
}

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration);

}  // namespace velorn::core::link::session
