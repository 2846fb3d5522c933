#pragma once
// Registering typed commands: a handler function and its parameters in reading order. The table
// reads the arguments (inside the task for asynchronous commands, off the GTK thread for blocking
// ones), calls the handler and answers the page.
//
//   add_sync(table, "app_set_ui_lang", set_ui_lang, arg<std::string>("lang"));
//   add_async(table, "sysdeps_install", install);  // install returns awaitable<CommandResult>
//   add_started(&App::redis_runtime, table, "redis_set", set, ...);  // answers through Finish
//
// Handlers take `CommandContext&` first, then one value per parameter.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "app/src/lib/command_args.hpp"
#include "app/src/lib/command_reply.hpp"
#include "app/src/lib/command_table.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/serial_jobs.hpp"

namespace velorn::app::lib {

// A command that threw: the page gets the failure, the process goes on.
CommandResult internal_failure(std::string_view command, const std::exception* e);

// The answer of a command started on the GTK thread (add_started): called once, from any thread.
// Dropped uncalled, the page gets "cancelled".
class Finish {
  public:
    explicit Finish(std::shared_ptr<const CommandCall> call) : m_call(std::move(call)) {}
    void operator()(CommandResult result) const;
    // Runs `step` and answers with the failure it throws, if any: for work that goes on in a callback.
    template <class Step>
    void guard(Step&& step) const {
        try {
            step();
        } catch (const std::exception& e) {
            (*this)(internal_failure(m_call->command, &e));
        } catch (...) {
            (*this)(internal_failure(m_call->command, nullptr));
        }
    }

  private:
    std::shared_ptr<const CommandCall> m_call;
};

namespace detail {

// Answers the page with an argument reader's error text.
void reject_args(const CommandCall& call, const std::string& error);

// Reads the arguments and starts the handler's coroutine; nullopt after the call was rejected. The
// arguments are put in `keep`, which outlives the handler: a handler may take them by reference.
using TaskStart = std::function<std::optional<boost::asio::awaitable<CommandResult>>(ArgSource&, CommandContext&,
                                                                                     std::shared_ptr<void>& keep)>;

// A place among the commands under way, held by a command handed off until its last piece of work
// ends (empty once the exit refuses commands: the dispatcher answered the call already).
std::shared_ptr<void> command_place(App& app, const CommandCall& call);

// Runs a started handler on `runtime` and answers the page. One coroutine for every command, compiled
// once, so a command file instantiates only its argument reading.
void spawn_task(App& app, const core::ctx::RuntimeHandle& runtime, CommandCall call, TaskStart start);

// Overwrites the text of the call's body (it carried a secret that was read out of it).
void wipe_body(CommandCall& call);

template <class F, class... P>
void run_now(App& app, CommandCall& call, const F& fn, const P&... params) {
    ArgSource src(app, call);
    (note_secret(src, params), ...);
    auto args = read_args(src, params...);
    if (src.holds_secret()) wipe_body(call);
    if (!args) {
        reject_args(call, args.error());
        return;
    }
    CommandContext ctx(app, call);
    CommandResult result;
    try {
        result = std::apply([&](auto&&... a) -> CommandResult { return fn(ctx, std::move(a)...); },
                            std::move(*args));
    } catch (const std::exception& e) {
        result = internal_failure(call.command, &e);
    } catch (...) {
        result = internal_failure(call.command, nullptr);
    }
    answer(call, std::move(result));
}

// Runs `start` with the call on a worker of `runtime`. The body waits in a text that wipes itself, so a
// call dropped unrun (its runtime ended) leaves no secret argument behind.
void post_call(const core::ctx::RuntimeHandle& runtime, CommandCall call, std::function<void(CommandCall)> start);

// The call and the command's place go together with the last Finish.
template <class F, class... P>
void start_now(App& app, CommandCall call, std::shared_ptr<void> place, const F& fn, const P&... params) {
    struct Held {
        CommandCall call;
        std::shared_ptr<void> place;
    };
    auto both = std::make_shared<Held>(Held{std::move(call), std::move(place)});
    std::shared_ptr<CommandCall> held(both, &both->call);
    ArgSource src(app, *held);
    (note_secret(src, params), ...);
    auto args = read_args(src, params...);
    if (src.holds_secret()) wipe_body(*held);
    if (!args) {
        reject_args(*held, args.error());
        return;
    }
    CommandContext ctx(app, *held);
    const Finish finish(held);
    finish.guard([&] { std::apply([&](auto&&... a) { fn(ctx, std::move(a)..., finish); }, std::move(*args)); });
}

}  // namespace detail

// Runs `job` (disk, network, drivers) on the blocking pool and answers with its result, or "internal"
// when the pool dropped it.
boost::asio::awaitable<CommandResult> run_blocking(std::move_only_function<CommandResult()> job);

// Runs on the GTK thread before the dispatcher returns: quick work only.
template <class F, class... P>
void add_sync(CommandTable& table, std::string_view name, F fn, P... params) {
    table.add(name, CommandMode::Sync, [fn = std::move(fn), params...](App& app, CommandCall call) {
        detail::run_now(app, call, fn, params...);
    }, describe_params(params...));
}

// A synchronous command whose work may wait: same name, arguments and answer, run on the blocking pool.
template <class F, class... P>
void add_blocking(CommandTable& table, std::string_view name, F fn, P... params) {
    table.add(name, CommandMode::Blocking, [fn = std::move(fn), params...](App& app, CommandCall call) {
        auto place = detail::command_place(app, call);
        app.runtime().blocking().post([&app, call = std::move(call), place = std::move(place), fn,
                                       params...]() mutable {
            detail::run_now(app, call, fn, params...);
        });
    }, describe_params(params...));
}

// An asynchronous command whose calls keep the order they came in: each runs on the blocking pool after
// every call on the same line that came before it, whatever command that was. `line` finds the line in
// the application (called on the GTK thread, as the call comes); `fn` is a plain handler as for add_sync.
using LineOf = core::ctx::SerialJobs& (*)(App& app);

template <class F, class... P>
void add_in_line(CommandTable& table, std::string_view name, LineOf line, F fn, P... params) {
    table.add(name, CommandMode::Async, [line, fn = std::move(fn), params...](App& app, CommandCall call) {
        auto place = detail::command_place(app, call);
        line(app).post(app.runtime().blocking(), [&app, call = std::move(call), place = std::move(place), fn,
                                                  params...]() mutable {
            detail::run_now(app, call, fn, params...);
        });
    }, describe_params(params...));
}

// The runtime a task runs on: one of the application's.
using RuntimeOf = const core::ctx::RuntimeHandle& (App::*)() const;

// A task on the runtime (`on` picks another); `fn` returns boost::asio::awaitable<CommandResult>.
template <class F, class... P>
void add_async_on(RuntimeOf on, CommandTable& table, std::string_view name, F fn, P... params) {
    table.add(name, CommandMode::Async, [on, fn = std::move(fn), params...](App& app, CommandCall call) {
        detail::spawn_task(app, (app.*on)(), std::move(call),
                           [fn, params...](ArgSource& src, CommandContext& ctx, std::shared_ptr<void>& keep)
                               -> std::optional<boost::asio::awaitable<CommandResult>> {
                               (note_secret(src, params), ...);
                               auto args = read_args(src, params...);
                               if (!args) {
                                   detail::reject_args(src.call(), args.error());
                                   return std::nullopt;
                               }
                               auto held = std::make_shared<typename decltype(args)::value_type>(std::move(*args));
                               keep = held;
                               return std::apply([&](auto&... a) { return fn(ctx, std::move(a)...); }, *held);
                           });
    }, describe_params(params...));
}

// An asynchronous command whose work starts on the GTK thread, with no hand-off before it: `fn` takes
// `CommandContext&`, one value per parameter and a `Finish`, starts what it waits for (a request on a
// socket another thread reads) without waiting, and answers through `Finish` when that comes. A call
// whose body is larger than `k_started_body_limit` starts on the runtime `on` picks instead, so that
// reading a large argument never holds the GTK thread up.
inline constexpr std::size_t k_started_body_limit = 64 * 1024;

template <class F, class... P>
void add_started(RuntimeOf on, CommandTable& table, std::string_view name, F fn, P... params) {
    table.add(name, CommandMode::Async, [on, fn = std::move(fn), params...](App& app, CommandCall call) {
        auto place = detail::command_place(app, call);
        if (call.body.size() <= k_started_body_limit)
            return detail::start_now(app, std::move(call), std::move(place), fn, params...);
        detail::post_call((app.*on)(), std::move(call), [&app, place, fn, params...](CommandCall posted) {
            detail::start_now(app, std::move(posted), place, fn, params...);
        });
    }, describe_params(params...));
}

template <class F, class... P>
void add_async(CommandTable& table, std::string_view name, F fn, P... params) {
    add_async_on(&App::runtime, table, name, std::move(fn), params...);
}

}  // namespace velorn::app::lib
