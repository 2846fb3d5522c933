#pragma once
// The frame of the network commands: the operation id registered for cancel, the work run on the
// blocking pool with the operation's context (token, client settings) and a progress sink, and the
// work's result, or a failure of the run itself, handed back as an error record.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/git/git_feature.hpp"
#include "app/src/git/op_context.hpp"
#include "app/src/git/remote_url.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::git {

// The job run on the pool: the operation's context installed on that thread, a progress sink for the
// work. Made outside the coroutine: g++ 12 miscompiles lambdas with moved captures made inside one.
template <class T>
std::move_only_function<GitResult<T>()> git_operation_job(std::shared_ptr<GitFeature> f, std::string id,
                                                          CancelFlag flag, GitOpContext context,
                                                          std::function<GitResult<T>(ProgressSink&)> work) {
    return [f = std::move(f), id = std::move(id), flag = std::move(flag), context = std::move(context),
            work = std::move(work)]() mutable -> GitResult<T> {
        ScopedOpContext scoped(std::move(context));
        ProgressSink sink(id, flag, f->options().emit, *f->options().clock);
        return work(sink);
    };
}

// `sign_outs`: the state's sign-out count when the command was given `token`; an operation whose
// token a sign-out since has ended answers "canceled" without running.
template <class T>
boost::asio::awaitable<GitResult<T>> git_run_operation(std::shared_ptr<GitFeature> f, std::string op_id,
                                                       std::string token,
                                                       std::function<GitResult<T>(ProgressSink&)> work,
                                                       std::optional<std::uint64_t> sign_outs = std::nullopt) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::string id = sanitize_op_id(op_id);
    OpRegistration registration = f->state().register_op(id, flag, !token.empty(), sign_outs);
    if (registration.signed_out()) {
        wipe(token);
        co_return std::unexpected(GitError{"canceled", std::string(k_msg_canceled), {}, {}, {}});
    }
    GitOpContext context;
    if (!token.empty()) context.token = std::move(token);
    wipe(token);
    context.client = f->options().client;
    context.domain = f->options().domain;
    context.cancel = flag;
    // Every awaited value is named first: g++ 12 can destroy a temporary of a co_await expression twice.
    auto pending = core::ctx::core_spawn_blocking(git_operation_job<T>(f, id, flag, std::move(context), std::move(work)));
    auto joining = core::ctx::async_join(std::move(pending));
    auto done = co_await std::move(joining);
    if (!done) co_return std::unexpected(GitError{"git", done.error().what, {}, {}, {}});
    co_return std::move(*done);
}

}  // namespace velorn::app::git
