#include "app/src/secure/area/setup_commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/secure/area/access.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/key_types.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/texts.hpp"
#include "core/src/secure/area/wrapping.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/secure/vault/recovery_key.hpp"

namespace velorn::app::secure::area {

namespace {

namespace asio = boost::asio;
namespace cs = core::secure::area;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using State = std::shared_ptr<cs::SecureState>;

CommandResult init(CommandContext&, State st, std::string api) {
    while (!api.empty() && api.back() == '/') api.pop_back();
    if (!core::sync::is_service_host(api)) return cs::refuse("izin verilmeyen sunucu");
    st->set_api_base(std::move(api));
    return lib::Reply();
}

struct Prepared {
    WipedOrderedJson answer;  // holds the recovery key
    cs::PendingSetup setup;
};

// The set-up's key work: master key, password and recovery wraps, and the device key when asked.
Result<Prepared> prepare_job(std::string password, bool with_device) {
    struct Wipe {
        std::string& s;
        ~Wipe() { cs::wipe_string(s); }
    } wipe{password};
    cs::Key32 master = cs::random_key32();
    auto pw = VL_TRY(cs::wrap_with_password(master, password));
    auto rec = VL_TRY(cs::wrap_with_recovery(master));
    std::string recovery = core::secure::vault::recovery_key_encode(rec.recovery_key.array());
    WipedOrderedJson j;
    j["kdf"] = WipedOrderedJson(pw.kdf);
    j["wrappedMasterPassword"] = WipedString(pw.wrapped);
    j["wrappedMasterRecovery"] = WipedString(rec.wrapped);
    j["recoveryKey"] = WipedString(recovery);
    cs::wipe_string(recovery);
    j["devicePublicKey"] = nullptr;
    j["deviceWrappedMaster"] = nullptr;
    std::optional<cs::Key32> device_secret;
    if (with_device) {
        device_secret = cs::random_key32();
        const std::string pub = cs::b64_encode(cs::x25519_public(*device_secret).view());
        j["deviceWrappedMaster"] = WipedString(VL_TRY(cs::wrap_for_device(master, pub)));
        j["devicePublicKey"] = WipedString(pub);
    }
    return Prepared{std::move(j), cs::PendingSetup{std::move(device_secret), std::move(master)}};
}

asio::awaitable<CommandResult> prepare(CommandContext& ctx, State st, std::string password,
                                       std::optional<bool> remember) {
    const bool with_device = sync_device_id(ctx.app()).has_value() && remember.value_or(true);
    const auto generation = st->generation();
    auto job = [password = std::move(password), with_device]() mutable {
        return prepare_job(std::move(password), with_device);
    };
    auto done = co_await on_blocking<Prepared>(std::move(job));
    if (!done) co_return fail(done.error());
    // A lock while the job ran cancels the set-up: no key is kept after a lock.
    if (auto kept = st->set_pending_setup(std::move(done->setup), generation); !kept) co_return fail(kept.error());
    co_return lib::Reply::secret(done->answer);
}

CommandResult commit(CommandContext& ctx, State st) {
    auto setup = st->take_pending_setup();
    if (!setup) return cs::refuse("bekleyen kurulum yok");
    // The generation the set-up was stored at: a lock at any moment since then keeps its key out.
    const auto generation = setup->generation;
    if (auto id = sync_device_id(ctx.app()); id && setup->device_secret) {
        const cs::DeviceRecord record{*setup->device_secret, cs::master_key_id(setup->master)};
        VL_TRY(device_keys(ctx.app()).store(*id, record));
    }
    VL_TRY(st->install_key_if_current(std::move(setup->master), generation));
    return lib::Reply();
}

CommandResult discard(CommandContext&, State st) {
    st->take_pending_setup();
    return lib::Reply();
}

}  // namespace

void register_setup_commands(lib::CommandTable& t) {
    const auto state = lib::state<cs::SecureState>("state");
    lib::add_sync(t, "secure_init", init, state, arg<std::string>("api"));
    lib::add_async(t, "secure_prepare_setup", prepare, state, lib::secret_arg("password"),
                   arg<std::optional<bool>>("remember"));
    lib::add_blocking(t, "secure_commit_setup", commit, state);
    lib::add_sync(t, "secure_discard_setup", discard, state);
}

}  // namespace velorn::app::secure::area
