#include "app/src/auth_token/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/src/auth_token/session_token.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/secrets/secrets_state.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::auth_token {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;

// The store of the application's secrets.json behind its gate; without the secret store (no data
// folder) every operation reports it unusable.
SessionTokenStore token_store(lib::App& app) {
    auto secrets = app.states().get<secrets::SecretsState>();
    if (!secrets) return SessionTokenStore(nullptr);
    return SessionTokenStore(secrets->entries(), [secrets](std::chrono::seconds wait) {
        return secrets->gate().secret_read(secrets->data_dir(), core::secret_store::session_token_locator(),
                                           wait) == core::secret_store::MigrationStatus::Ready;
    });
}

// Runs `work` as one job on the blocking pool; `failed` is the answer when the job ends abnormally.
template <class F>
boost::asio::awaitable<CommandResult> on_pool(F work, nlohmann::ordered_json failed) {
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(work)));
    if (!done) co_return Reply(failed);
    co_return Reply(*done);
}

boost::asio::awaitable<CommandResult> get(CommandContext& ctx) {
    lib::App& app = ctx.app();
    auto work = [&app] { return Reply::secret(auth_token_state_to_json(token_store(app).read())); };
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(work)));
    if (!done) co_return Reply::secret(auth_token_state_to_json(AuthTokenState{}));
    co_return std::move(*done);
}

boost::asio::awaitable<CommandResult> set(CommandContext& ctx, std::string token) {
    lib::App& app = ctx.app();
    auto secret = std::make_shared<core::secret_store::SecretText>(std::move(token));
    core::secret_store::wipe_string(token);
    auto work = [&app, secret]() mutable -> nlohmann::ordered_json {
        return token_store(app).store(std::move(*secret));
    };
    co_return co_await on_pool(std::move(work), "unavailable");
}

boost::asio::awaitable<CommandResult> clear(CommandContext& ctx) {
    lib::App& app = ctx.app();
    auto work = [&app]() -> nlohmann::ordered_json { return token_store(app).remove(); };
    co_return co_await on_pool(std::move(work), false);
}

}  // namespace

void register_auth_token_commands(lib::CommandTable& table) {
    lib::add_async(table, "auth_token_get", get);
    lib::add_async(table, "auth_token_set", set, lib::secret_arg("token"));
    lib::add_async(table, "auth_token_clear", clear);
}

}  // namespace velorn::app::auth_token
