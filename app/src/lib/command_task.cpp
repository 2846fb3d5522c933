// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::app::lib::detail {
namespace {

// The body comes apart from the call, in a text that wipes itself: a frame dropped before it first ran,
// its runtime ended, leaves no secret argument behind. The command's place goes with the frame.
boost::asio::awaitable<void> run_task(App& app, CommandCall call, SecretArgText body, TaskStart start,
                                      [[maybe_unused]] std::shared_ptr<void> place) {
    call.body = std::move(static_cast<std::string&>(body));
    CommandResult result;
    try {
        ArgSource src(app, call);
        CommandContext ctx(app, call);
        std::shared_ptr<void> args;  // the handler's arguments, kept until it ends
        auto started = start(src, ctx, args);
        // A secret argument was read out of the body: the text that carried it goes now.
        if (src.holds_secret()) wipe_body(call);
        if (!started) co_return;
        result = co_await std::move(*started);
    } catch (const std::exception& e) {
        result = internal_failure(call.command, &e);
    } catch (...) {
        result = internal_failure(call.command, nullptr);
    }
    answer(call, std::move(result));
}

}  // namespace

std::shared_ptr<void> command_place(App& app, const CommandCall& call) {
    return hold_command_place(app.command_places(), call.command);
}

void reject_args(const CommandCall& call, const std::string& error) {
    call.resolver->reject(nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void wipe_body(CommandCall& call) { core::secret_store::wipe_string(call.body); }

void post_call(const core::ctx::RuntimeHandle& runtime, CommandCall call, std::function<void(CommandCall)> start) {
    auto body = std::make_shared<SecretArgText>(std::move(call.body));
    boost::asio::post(runtime.io(), [call = std::move(call), body, start = std::move(start)]() mutable {
        call.body = std::move(static_cast<std::string&>(*body));
        start(std::move(call));
    });
}

void spawn_task(App& app, const core::ctx::RuntimeHandle& runtime, CommandCall call, TaskStart start) {
    SecretArgText body(std::move(call.body));
    auto place = command_place(app, call);
    boost::asio::co_spawn(runtime.io(),
                          run_task(app, std::move(call), std::move(body), std::move(start), std::move(place)),
                          boost::asio::detached);
}

}  // namespace velorn::app::lib::detail

namespace velorn::app::lib {

void Finish::operator()(CommandResult result) const { answer(*m_call, std::move(result)); }

boost::asio::awaitable<CommandResult> run_blocking(std::move_only_function<CommandResult()> job) {
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(job)));
    if (!done) co_return fail("internal", done.error().what);
    co_return std::move(*done);
}

}  // namespace velorn::app::lib
