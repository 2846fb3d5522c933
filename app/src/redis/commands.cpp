#include "app/src/redis/commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/agent/jobs/page_session_arg.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/redis/keys.hpp"
#include "app/src/redis/reply_json.hpp"
#include "app/src/redis/sessions.hpp"
#include "core/src/ctx/spawn.hpp"
#include "platform/linux/glib_fd_watch.hpp"
#include "shell/include/call_trace.hpp"

namespace velorn::app::redis {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::state;
using StatePtr = std::shared_ptr<RedisState>;
using Task = boost::asio::awaitable<CommandResult>;

Task connect(CommandContext&, StatePtr s, std::string id, std::string host, std::uint16_t port,
             std::optional<std::string> username, std::optional<core::secret_store::SecretText> password,
             std::optional<std::int64_t> db,
             std::optional<bool> cluster, std::optional<std::vector<std::string>> nodes, std::optional<std::string> tls) {
    ConnectParams p{std::move(host), port,    std::move(username), std::move(password), db, cluster.value_or(false),
                    nodes.value_or(std::vector<std::string>{}), std::move(tls)};
    auto opened = co_await redis_open_session(*s, std::move(id), std::move(p));
    if (!opened) co_return fail(opened.error());
    co_return lib::Reply();
}

Task close(CommandContext&, StatePtr s, std::string id) {
    redis_close_session(*s, id);
    co_return lib::Reply();
}

Task keys(CommandContext&, StatePtr s, std::string id, std::string pattern) {
    auto names = co_await redis_scan_keys(*s, std::move(id), std::move(pattern));
    if (!names) co_return fail(names.error());
    co_return lib::Reply(lib::ReplyJson(*names));
}

Task types(CommandContext&, StatePtr s, std::string id, std::vector<std::string> key_list) {
    auto found = co_await redis_key_types(*s, std::move(id), std::move(key_list));
    if (!found) co_return fail(found.error());
    co_return lib::Reply(lib::ReplyJson(*found));
}

// The reads and writes start on the GTK thread: the request leaves from there, and the answer goes to
// the page from the thread that reads the reply.
using lib::Finish;

void get(CommandContext&, StatePtr s, std::string id, std::string key, Finish finish) {
    redis_read_value_then(*s, id, std::move(key), [finish](Result<lib::ReplyJson> value) {
        finish.guard([&] {
            if (!value) return finish(fail(value.error()));
            finish(lib::Reply::raw(key_value_text(*value)));
        });
    });
}

// Marks for the call trace: the write starts, its request has left, its reply is here.
void write(StatePtr s, const std::string& id, core::redis::Command command, Finish finish) {
    shell::call_trace_mark("redis.start");
    redis_write_then(*s, id, std::move(command), [finish](Result<> done) {
        shell::call_trace_mark("redis.reply");
        if (!done) return finish(fail(done.error()));
        finish(lib::Reply());
    });
    shell::call_trace_mark("redis.sent");
}

void set(CommandContext&, StatePtr s, std::string id, std::string key, std::string value,
         std::optional<std::int64_t> ttl, Finish finish) {
    write(std::move(s), id, set_command(std::move(key), std::move(value), ttl), std::move(finish));
}

void del(CommandContext&, StatePtr s, std::string id, std::string key, Finish finish) {
    write(std::move(s), id, core::redis::Command{"DEL", std::move(key)}, std::move(finish));
}

void expire(CommandContext&, StatePtr s, std::string id, std::string key, std::int64_t ttl, Finish finish) {
    write(std::move(s), id, expire_command(std::move(key), ttl), std::move(finish));
}

void command(CommandContext&, StatePtr s, std::string id, std::vector<std::string> args, Finish finish) {
    redis_raw_command_then(*s, id, std::move(args), [finish](Result<lib::ReplyJson> reply) {
        finish.guard([&] {
            if (!reply) return finish(fail(reply.error()));
            finish(lib::Reply(*reply));
        });
    });
}

// The other commands on the sessions' own runtime, where their sockets are.
template <class F, class... P>
void on_redis(lib::CommandTable& t, std::string_view name, F fn, P... params) {
    lib::add_async_on(&lib::App::redis_runtime, t, name, std::move(fn), params...);
}

}  // namespace

void redis_setup(lib::App& app) {
    RedisState::Options options;
    options.runtime = app.redis_runtime();
    options.loop = platform::glib_fd_watch(nullptr);
    // Before the GTK loop ends, the replies it was to read go to the Redis worker.
    app.exit_hooks().redis_loop_close = [loop = options.loop] { loop->close(); };
    app.states().manage(make_redis_state(std::move(options)));
}

void register_redis_commands(lib::CommandTable& t) {
    const auto st = state<RedisState>("state");
    // "agent-" ids are the assistant's jobs': none of these commands reaches one.
    const auto id = arg<agent::jobs::PageSessionId>("sessionId");
    on_redis(t, "redis_connect", connect, st, id, arg<std::string>("host"), arg<std::uint16_t>("port"),
             arg<std::optional<std::string>>("username"), lib::optional_secret_arg("password"),
             arg<std::optional<std::int64_t>>("db"), arg<std::optional<bool>>("cluster"),
             arg<std::optional<std::vector<std::string>>>("nodes"), arg<std::optional<std::string>>("tls"));
    on_redis(t, "redis_close", close, st, id);
    on_redis(t, "redis_keys", keys, st, id, arg<std::string>("pattern"));
    on_redis(t, "redis_types", types, st, id, arg<std::vector<std::string>>("keys"));
    lib::add_started(&lib::App::redis_runtime, t, "redis_get", get, st, id, arg<std::string>("key"));
    lib::add_started(&lib::App::redis_runtime, t, "redis_set", set, st, id, arg<std::string>("key"),
                     arg<std::string>("value"), arg<std::optional<std::int64_t>>("ttl"));
    lib::add_started(&lib::App::redis_runtime, t, "redis_del", del, st, id, arg<std::string>("key"));
    lib::add_started(&lib::App::redis_runtime, t, "redis_expire", expire, st, id, arg<std::string>("key"),
                     arg<std::int64_t>("ttl"));
    lib::add_started(&lib::App::redis_runtime, t, "redis_command", command, st, id,
                     arg<std::vector<std::string>>("args"));
}

}  // namespace velorn::app::redis
