#pragma once
// The front end's Redis commands: redis_connect, redis_close, redis_keys, redis_types, redis_get,
// redis_set, redis_del, redis_expire, redis_command.

namespace velorn::app::lib {
class App;
class CommandTable;
}  // namespace velorn::app::lib

namespace velorn::app::redis {

// Registers the managed RedisState on the application's runtime.
void redis_setup(lib::App& app);
void register_redis_commands(lib::CommandTable& table);

}  // namespace velorn::app::redis
