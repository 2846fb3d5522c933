#include "app/src/secure/area/device_commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/secure/area/access.hpp"
#include "app/src/secure/confirm/secure_confirm.hpp"
#include "core/src/secure/area/command_helpers.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/secure/area/texts.hpp"
#include "core/src/secure/area/wrapping.hpp"

namespace velorn::app::secure::area {

namespace {

namespace asio = boost::asio;
namespace cs = core::secure::area;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using State = std::shared_ptr<cs::SecureState>;

CommandResult public_key(CommandContext& ctx) {
    const auto id = sync_device_id(ctx.app());
    if (!id) return cs::refuse("no_device");
    const auto record = VL_TRY(device_keys(ctx.app()).get_or_create(*id));
    const cs::Key32 pub = cs::x25519_public(record.secret);
    nlohmann::ordered_json j;
    j["publicKey"] = cs::b64_encode(pub.view());
    j["fingerprint"] = cs::fingerprint_code(pub);
    return lib::Reply(j);
}

CommandResult device_self(CommandContext& ctx, State st) {
    const cs::Key32 master = VL_TRY(st->master_key());
    const auto id = sync_device_id(ctx.app());
    if (!id) return cs::refuse("no_device");
    const auto keys = device_keys(ctx.app());
    const bool existed = keys.load(*id).has_value();
    auto record = VL_TRY(keys.get_or_create(*id));
    record.mk_id = cs::master_key_id(master);
    const std::string stored_in = VL_TRY(keys.store(*id, record));
    const std::string pub = cs::b64_encode(cs::x25519_public(record.secret).view());
    nlohmann::ordered_json j;
    j["publicKey"] = pub;
    j["wrappedMaster"] = VL_TRY(cs::wrap_for_device(master, pub));
    j["storedIn"] = existed ? std::string("existing") : stored_in;
    return lib::Reply(j);
}

asio::awaitable<CommandResult> wrap_for(CommandContext& ctx, State st, std::string public_key, std::string fingerprint) {
    if (auto held = st->master_key(); !held) co_return fail(held.error());
    auto pub = cs::parse_device_public_key(public_key);
    if (!pub) co_return fail(pub.error());
    const std::string code = cs::fingerprint_code(*pub);
    if (cs::digits_only(fingerprint) != cs::digits_only(code)) co_return cs::refuse("fingerprint_mismatch");
    auto approved = co_await secure::confirm::secure_confirm(ctx.app(), "wrap_for", code);
    if (!approved) co_return fail(approved.error());
    // Read again: the area may have been locked while the question was open.
    auto master = st->master_key();
    if (!master) co_return fail(master.error());
    auto wrapped = cs::wrap_for_device(*master, public_key);
    if (!wrapped) co_return fail(wrapped.error());
    nlohmann::ordered_json j;
    j["wrappedMaster"] = *wrapped;
    j["verifyCode"] = cs::grant_verify_code(*pub, cs::master_key_id(*master));
    co_return lib::Reply(j);
}

CommandResult confirm_verify(CommandContext& ctx, State st, bool same) {
    const auto generation = st->generation();
    auto pending = st->take_pending_verify();
    if (!pending) return cs::refuse("bekleyen doğrulama yok");
    if (!same) return lib::Reply();
    const auto id = sync_device_id(ctx.app());
    if (!id) return cs::refuse("no_device");
    const auto keys = device_keys(ctx.app());
    auto record = keys.load(*id);
    if (!record) return cs::refuse("cihaz anahtarı yok");
    if (!(cs::x25519_public(record->secret) == pending->device_public)) return cs::refuse("cihaz anahtarı değişti");
    record->mk_id = cs::master_key_id(pending->master);
    VL_TRY(keys.store(*id, *record));
    VL_TRY(st->install_key_if_current(std::move(pending->master), generation));
    return lib::Reply();
}

}  // namespace

void register_device_commands(lib::CommandTable& t) {
    const auto state = lib::state<cs::SecureState>("state");
    lib::add_blocking(t, "secure_device_public_key", public_key);
    lib::add_blocking(t, "secure_device_self", device_self, state);
    lib::add_async(t, "secure_wrap_for", wrap_for, state, arg<std::string>("publicKey"), arg<std::string>("fingerprint"));
    lib::add_blocking(t, "secure_confirm_verify", confirm_verify, state, arg<bool>("same"));
}

}  // namespace velorn::app::secure::area
