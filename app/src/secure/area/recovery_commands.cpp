#include "app/src/secure/area/recovery_commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/secure/area/access.hpp"
#include "app/src/secure/confirm/secure_confirm.hpp"
#include "core/src/secret_store/text.hpp"
#include "core/src/secure/area/wrapping.hpp"
#include "core/src/secure/vault/recovery_key.hpp"

namespace velorn::app::secure::area {

namespace {

namespace asio = boost::asio;
namespace cs = core::secure::area;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using State = std::shared_ptr<cs::SecureState>;

// The key is read before the question (locked: no question) and again after the answer.
asio::awaitable<Result<cs::Key32>> confirmed_key(CommandContext& ctx, cs::SecureState& st, std::string action) {
    if (auto held = st.master_key(); !held) co_return fail(held.error());
    auto approved = co_await secure::confirm::secure_confirm(ctx.app(), std::move(action), "");
    if (!approved) co_return fail(approved.error());
    co_return st.master_key();
}

asio::awaitable<CommandResult> new_recovery(CommandContext& ctx, State st) {
    auto master = co_await confirmed_key(ctx, *st, "new_recovery");
    if (!master) co_return fail(master.error());
    auto wrap = cs::wrap_with_recovery(*master);
    if (!wrap) co_return fail(wrap.error());
    std::string text = core::secure::vault::recovery_key_encode(wrap->recovery_key.array());
    WipedOrderedJson j;
    j["wrappedMasterRecovery"] = WipedString(wrap->wrapped);
    j["recoveryKey"] = WipedString(text);
    cs::wipe_string(text);
    co_return lib::Reply::secret(j);
}

// The password is held in texts that wipe themselves: the call may end at the question, or its job be
// dropped unrun, as well as finish.
asio::awaitable<CommandResult> rewrap_password(CommandContext& ctx, State st, lib::SecretArgText password) {
    auto master = co_await confirmed_key(ctx, *st, "rewrap_password");
    if (!master) co_return fail(master.error());
    core::secret_store::SecretText held;
    held.assign(password);
    cs::wipe_string(password);
    auto job = [key = std::move(*master), password = std::move(held)]() -> Result<cs::PasswordWrap> {
        return cs::wrap_with_password(key, password.view());
    };
    auto wrap = co_await on_blocking<cs::PasswordWrap>(std::move(job));
    if (!wrap) co_return fail(wrap.error());
    nlohmann::ordered_json j;
    j["kdf"] = std::move(wrap->kdf);
    j["wrappedMasterPassword"] = wrap->wrapped;
    co_return lib::Reply(j);
}

}  // namespace

void register_recovery_commands(lib::CommandTable& t) {
    const auto state = lib::state<cs::SecureState>("state");
    lib::add_async(t, "secure_new_recovery", new_recovery, state);
    lib::add_async(t, "secure_rewrap_password", rewrap_password, state, lib::secret_arg("password"));
}

}  // namespace velorn::app::secure::area
