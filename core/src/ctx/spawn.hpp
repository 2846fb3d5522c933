#pragma once
// Spawning on the core runtime. Every core module spawns through these: the calling thread's current
// runtime when it has one, else the core slot's runtime (built on first use).

#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/parked_handlers.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/ctx/runtime.hpp"

namespace velorn::core::ctx {

namespace detail {
inline JoinError join_error(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return JoinError{JoinError::Kind::Failed, ex.what()};
    } catch (...) {
        return JoinError{JoinError::Kind::Failed, "unknown failure"};
    }
}
}  // namespace detail

// Starts `task` on `rt`. Dropping the handle detaches the task.
template <class T>
Pending<T> spawn_on(const RuntimeHandle& rt, boost::asio::awaitable<T> task) {
    Completer<T> done;
    Pending<T> pending = done.pending();
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(rt.io(), std::move(task), [done = std::move(done)](std::exception_ptr e) mutable {
            e ? done.fail(detail::join_error(e)) : done.set();
        });
    } else {
        boost::asio::co_spawn(rt.io(), std::move(task),
                              [done = std::move(done)](std::exception_ptr e, T value) mutable {
                                  e ? done.fail(detail::join_error(e)) : done.set(std::move(value));
                              });
    }
    return pending;
}

template <class T>
Pending<T> core_spawn(boost::asio::awaitable<T> task) {
    return spawn_on(spawn_runtime(), std::move(task));
}

// Runs `job` on the blocking pool of the chosen runtime; an exception becomes a join failure.
template <class F, class R = std::invoke_result_t<F&>>
Pending<R> core_spawn_blocking(F job) {
    Completer<R> done;
    Pending<R> pending = done.pending();
    RuntimeHandle rt = spawn_runtime();
    rt.blocking().post([job = std::move(job), done = std::move(done)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                job();
                done.set();
            } else {
                done.set(job());
            }
        } catch (...) {
            done.fail(detail::join_error(std::current_exception()));
        }
    });
    return pending;
}

// How a waiter of `async_join` resumes when its value is completed on a worker of its own io_context:
// deferred, once that worker's handler returns (the default), or in place, at once on that worker
// (a reader handing a message to its consumer, whose reply then goes out in the reader's turn).
enum class JoinResume { Deferred, InPlace };

// co_await of a Pending: resumes on the awaiting coroutine's executor. Until the value comes the
// waiting handler is parked with that executor's io_context, so dropping the runtime ends the waiter
// (its task reports cancelled) and a later value is dropped. The resumption is deferred: a value
// completed on a worker of the same io_context resumes the waiter on that worker once its handler
// returns, without waking another thread; with JoinResume::InPlace it resumes there at once.
template <class T, class Token = boost::asio::use_awaitable_t<>>
auto async_join(Pending<T> pending, Token token = {}, JoinResume resume = JoinResume::Deferred) {
    return boost::asio::async_initiate<Token, void(Joined<T>)>(
        [pending = std::move(pending), resume](auto handler) mutable {
            using Handler = decltype(handler);
            auto ex = boost::asio::get_associated_executor(handler);
            auto& context = boost::asio::query(ex, boost::asio::execution::context);
            // The scheduler of the waiter's io_context, to tell whether a value comes on one of its workers.
            using Scheduler = boost::asio::detail::scheduler;
            auto* scheduler = resume == JoinResume::InPlace && boost::asio::has_service<Scheduler>(context)
                                  ? &boost::asio::use_service<Scheduler>(context)
                                  : nullptr;
            auto state = boost::asio::use_service<ParkedHandlers>(context).state();
            auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
            std::uint64_t parked = 0;
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) return;  // the io_context is going away: the handler goes with it
                parked = state->next++;
                state->drops.emplace(parked, [slot] { slot->reset(); });
            }
            // The handle goes with the wait: when it was the last one, the value is moved to the
            // handler (a large answer is not copied on its way).
            std::move(pending).on_ready_take([state, slot, parked, ex, scheduler](Joined<T>&& v) {
                std::unique_lock lock(state->mutex);
                if (state->closed || !state->drops.erase(parked)) return;
                Handler h = std::move(**slot);
                slot->reset();
                // On one of its workers the io_context cannot shut down under us: resume here, out of
                // the lock (the waiter may park again at once).
                if (scheduler && scheduler->can_dispatch()) {
                    lock.unlock();
                    boost::asio::dispatch(ex, [h = std::move(h), v = std::move(v)]() mutable { h(std::move(v)); });
                    return;
                }
                // Posting under the lock: the io_context cannot be shut down in between.
                boost::asio::defer(ex, [h = std::move(h), v = std::move(v)]() mutable { h(std::move(v)); });
            });
        },
        token);
}

}  // namespace velorn::core::ctx
