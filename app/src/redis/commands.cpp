#include "app/src/redis/commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/lib/command_register.hpp"
#include "app/src/redis/keys.hpp"
#include "app/src/redis/reply_json.hpp"
#include "app/src/redis/sessions.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::redis {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::state;
using StatePtr = std::shared_ptr<RedisState>;
using Task = boost::asio::awaitable<CommandResult>;

Task connect(CommandContext&, StatePtr s, std::string id, std::string host, std::uint16_t port,
             std::optional<std::string> username, std::optional<std::string> password, std::optional<std::int64_t> db,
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

Task get(CommandContext&, StatePtr s, std::string id, std::string key) {
    auto value = co_await redis_read_value(*s, std::move(id), std::move(key));
    if (!value) co_return fail(value.error());
    co_return lib::Reply::raw(key_value_text(*value));
}

Task write(StatePtr s, std::string id, core::redis::Command command) {
    auto done = co_await redis_write(*s, std::move(id), std::move(command));
    if (!done) co_return fail(done.error());
    co_return lib::Reply();
}

Task set(CommandContext&, StatePtr s, std::string id, std::string key, std::string value,
         std::optional<std::int64_t> ttl) {
    co_return co_await write(std::move(s), std::move(id), set_command(std::move(key), std::move(value), ttl));
}

Task del(CommandContext&, StatePtr s, std::string id, std::string key) {
    core::redis::Command request{"DEL", std::move(key)};
    co_return co_await write(std::move(s), std::move(id), std::move(request));
}

Task expire(CommandContext&, StatePtr s, std::string id, std::string key, std::int64_t ttl) {
    co_return co_await write(std::move(s), std::move(id), expire_command(std::move(key), ttl));
}

Task command(CommandContext&, StatePtr s, std::string id, std::vector<std::string> args) {
    auto reply = co_await redis_raw_command(*s, std::move(id), std::move(args));
    if (!reply) co_return fail(reply.error());
    co_return lib::Reply(*reply);
}

// Every command on the sessions' own runtime, where their sockets are.
template <class F, class... P>
void on_redis(lib::CommandTable& t, std::string_view name, F fn, P... params) {
    lib::add_async_on(&lib::App::redis_runtime, t, name, std::move(fn), params...);
}

}  // namespace

void redis_setup(lib::App& app) {
    RedisState::Options options;
    options.runtime = app.redis_runtime();
    app.states().manage(std::make_shared<RedisState>(std::move(options)));
}

void register_redis_commands(lib::CommandTable& t) {
    const auto st = state<RedisState>("state");
    const auto id = arg<std::string>("sessionId");
    on_redis(t, "redis_connect", connect, st, id, arg<std::string>("host"), arg<std::uint16_t>("port"),
             arg<std::optional<std::string>>("username"), arg<std::optional<std::string>>("password"),
             arg<std::optional<std::int64_t>>("db"), arg<std::optional<bool>>("cluster"),
             arg<std::optional<std::vector<std::string>>>("nodes"), arg<std::optional<std::string>>("tls"));
    on_redis(t, "redis_close", close, st, id);
    on_redis(t, "redis_keys", keys, st, id, arg<std::string>("pattern"));
    on_redis(t, "redis_types", types, st, id, arg<std::vector<std::string>>("keys"));
    on_redis(t, "redis_get", get, st, id, arg<std::string>("key"));
    on_redis(t, "redis_set", set, st, id, arg<std::string>("key"), arg<std::string>("value"),
             arg<std::optional<std::int64_t>>("ttl"));
    on_redis(t, "redis_del", del, st, id, arg<std::string>("key"));
    on_redis(t, "redis_expire", expire, st, id, arg<std::string>("key"), arg<std::int64_t>("ttl"));
    on_redis(t, "redis_command", command, st, id, arg<std::vector<std::string>>("args"));
}

}  // namespace velorn::app::redis
