#include "app/src/secure/area/unlock_commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/secure/area/access.hpp"
#include "core/src/base/log.hpp"
#include "core/src/secure/area/enc_meta.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/texts.hpp"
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

inline constexpr log::Target k_log{"app::secure"};

// After a password or recovery unlock: bind this device's key, drop a waiting grant, install the key
// unless a lock came while the unlock ran.
CommandResult finish_unlock(lib::App& app, cs::SecureState& st, cs::Key32 key, std::uint64_t generation) {
    if (auto id = sync_device_id(app)) device_keys(app).refresh_mk_id(*id, key);
    if (st.generation() != generation) return cs::refuse(cs::text::locked);
    st.take_pending_verify();
    VL_TRY(st.install_key_if_current(std::move(key), generation));
    return lib::Reply();
}

asio::awaitable<CommandResult> unlock_password(CommandContext& ctx, State st, nlohmann::json kdf, std::string wrapped,
                                               std::string password) {
    const auto generation = st->generation();
    auto job = [kdf = std::move(kdf), wrapped = std::move(wrapped), password = std::move(password)]() mutable
        -> Result<cs::Key32> {
        auto derived = cs::parse_kdf(kdf, cs::as_bytes(password));
        cs::wipe_string(password);
        if (!derived) return fail(derived.error());
        auto key = cs::open_key_envelope(*derived, wrapped);
        if (!key) return cs::refuse("parola yanlış");
        return key;
    };
    auto key = co_await on_blocking<cs::Key32>(std::move(job));
    if (!key) co_return fail(key.error());
    // Binding the device key may wait for the secret store: off the runtime's threads.
    lib::App* app = &ctx.app();
    auto finish = [app, st, key = std::move(*key), generation]() mutable {
        return finish_unlock(*app, *st, std::move(key), generation);
    };
    co_return co_await on_blocking<lib::Reply>(std::move(finish));
}

CommandResult unlock_recovery(CommandContext& ctx, State st, std::string wrapped, std::string recovery) {
    const auto generation = st->generation();
    auto bytes = core::secure::vault::recovery_key_decode(recovery);
    cs::wipe_string(recovery);
    if (!bytes) return fail(bytes.error());
    auto key = cs::open_key_envelope(cs::recovery_wrapping_key(cs::Key32(bytes->span())), wrapped);
    if (!key) return cs::refuse("kurtarma anahtarı yanlış");
    return finish_unlock(ctx.app(), *st, std::move(*key), generation);
}

nlohmann::ordered_json device_status(std::string_view status, std::optional<std::string> code = std::nullopt) {
    nlohmann::ordered_json j;
    j["status"] = status;
    j["code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
    return j;
}

CommandResult unlock_device(CommandContext& ctx, State st, std::string wrapped) {
    const auto generation = st->generation();
    const auto id = sync_device_id(ctx.app());
    if (!id) return lib::Reply(device_status("no_key"));
    auto record = device_keys(ctx.app()).load(*id);
    if (!record) return lib::Reply(device_status("no_key"));
    auto key = VL_TRY(cs::open_device_wrap(record->secret, wrapped));
    const cs::Key32 mk_id = cs::master_key_id(key);
    if (record->mk_id) {
        if (!(*record->mk_id == mk_id)) return lib::Reply(device_status("mismatch"));
        VL_TRY(st->install_key_if_current(std::move(key), generation));
        return lib::Reply(device_status("ok"));
    }
    cs::Key32 device_public = cs::x25519_public(record->secret);
    std::string code = cs::grant_verify_code(device_public, mk_id);
    VL_TRY(st->set_pending_verify({std::move(key), std::move(device_public)}, generation));
    return lib::Reply(device_status("verify", std::move(code)));
}

CommandResult lock(CommandContext&, State st) {
    st->lock_now();
    return lib::Reply();
}

CommandResult info(CommandContext& ctx, State st) {
    const auto id = sync_device_id(ctx.app());
    // The device key is loaded without holding a lock of the state: the load may wait for the store.
    const bool has_key = id && device_keys(ctx.app()).load(*id).has_value();
    nlohmann::ordered_json j;
    j["unlocked"] = st->unlocked();
    j["deviceId"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
    j["hasDeviceKey"] = has_key;
    j["keystore"] = id.has_value();
    j["verifyPending"] = st->verify_pending();
    return lib::Reply(j);
}

CommandResult forget_device(CommandContext& ctx, State st) {
    if (auto id = sync_device_id(ctx.app())) {
        if (auto removed = device_keys(ctx.app()).forget(*id); !removed)
            k_log.warn("Güvenli Alan cihaz anahtarı silinemedi: {}", removed.error().text());
    }
    st->lock_now();
    return lib::Reply();
}

CommandResult password_score(CommandContext&, std::string password) {
    const int score = cs::password_strength(password);
    cs::wipe_string(password);
    return lib::Reply(lib::ReplyJson(score));
}

}  // namespace

void register_unlock_commands(lib::CommandTable& t) {
    const auto state = lib::state<cs::SecureState>("state");
    lib::add_async(t, "secure_unlock_password", unlock_password, state, arg<nlohmann::json>("kdf"),
                   arg<std::string>("wrappedMasterPassword"), lib::secret_arg("password"));
    lib::add_blocking(t, "secure_unlock_device", unlock_device, state, arg<std::string>("wrappedMaster"));
    lib::add_blocking(t, "secure_unlock_recovery", unlock_recovery, state,
                      arg<std::string>("wrappedMasterRecovery"), lib::secret_arg("recoveryKey"));
    lib::add_sync(t, "secure_lock", lock, state);
    lib::add_blocking(t, "secure_info", info, state);
    lib::add_blocking(t, "secure_forget_device", forget_device, state);
    lib::add_sync(t, "secure_password_score", password_score, lib::secret_arg("password"));
}

}  // namespace velorn::app::secure::area
