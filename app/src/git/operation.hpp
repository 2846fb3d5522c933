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
#include <string>

#include "app/src/git/git_feature.hpp"
#include "app/src/git/op_context.hpp"
#include "app/src/git/remote_url.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::git {

template <class T>
boost::asio::awaitable<GitResult<T>> git_run_operation(std::shared_ptr<GitFeature> f, std::string op_id,
                                                       std::string token,
                                                       std::function<GitResult<T>(ProgressSink&)> work) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::string id = sanitize_op_id(op_id);
    OpRegistration registration = f->state().register_op(id, flag);
    GitOpContext context;
    if (!token.empty()) context.token = std::move(token);
    wipe(token);
    context.client = f->options().client;
    context.domain = f->options().domain;
    auto job = [f, id, flag, context = std::move(context), work = std::move(work)]() mutable -> GitResult<T> {
        ScopedOpContext scoped(std::move(context));
        ProgressSink sink(id, flag, f->options().emit, *f->options().clock);
        return work(sink);
    };
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(job)));
    if (!done) co_return std::unexpected(GitError{"git", done.error().what, {}, {}, {}});
    co_return std::move(*done);
}

}  // namespace velorn::app::git
