#include "app/src/agent/hub/commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/hub/hub_ticket.hpp"
#include "core/src/secret_store/text.hpp"
#include "core/src/sync/device/sync_env.hpp"

namespace velorn::app::agent::hub {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using J = nlohmann::ordered_json;

struct HubInputs {
    std::int64_t device_id = 0;
    core::secret_store::SecretText device_key;
    bool ready = false;  // registered, with a key, a base and a token
};

// Binds the fallback folder when no user is bound yet, then reads the registration.
std::shared_ptr<sync::SyncFeature> bound_sync(lib::App& app) {
    auto feature = app.states().get<sync::SyncFeature>();
    if (feature) core::sync::device::sync_user_key(feature->state(), feature->data_dir());
    return feature;
}

CommandResult identity(CommandContext& ctx) {
    auto feature = bound_sync(ctx.app());
    if (!feature) return lib::Reply(lib::ReplyJson(J()));
    auto id = feature->state().with([](const core::sync::SyncRecord& r) -> std::optional<std::int64_t> {
        if (!r.config.device_id || !r.config.device_key || r.config.device_key->empty()) return std::nullopt;
        return r.config.device_id;
    });
    if (!id) return lib::Reply(lib::ReplyJson(J()));
    return lib::Reply(lib::ReplyJson(J{{"deviceId", *id}}));
}

boost::asio::awaitable<CommandResult> hub_credential(CommandContext& ctx) {
    if (!ctx.from_main()) co_return fail("forbidden");
    lib::App& app = ctx.app();
    // The answer carries the ticket or the device key: it is built only in memory that is wiped.
    auto work = [&app]() -> Result<WipedOrderedJson> {
        auto feature = bound_sync(app);
        if (!feature) return WipedOrderedJson();
        HubInputs in = feature->state().with([](const core::sync::SyncRecord& r) {
            HubInputs i;
            i.ready = r.config.device_id && r.config.device_key && !r.config.device_key->empty() &&
                      !r.api_base.empty() && !r.session_token.empty();
            if (i.ready) {
                i.device_id = *r.config.device_id;
                i.device_key.assign(*r.config.device_key);
            }
            return i;
        });
        if (!in.ready) return WipedOrderedJson();
        auto client = core::sync::device::record_client(feature->state());
        if (!client) return fail(Error::message(client.error().text()));
        std::string key(in.device_key.view());
        auto credential = core::hub::hub_credential_fetch(*client, in.device_id, key);
        core::secret_store::wipe_string(key);
        if (!credential) return fail(std::move(credential.error()));
        WipedOrderedJson out = WipedOrderedJson::object();
        out["deviceId"] = credential->device_id;
        out["credential"] = WipedString(credential->credential.data(), credential->credential.size());
        out["kind"] = WipedString(credential->kind.data(), credential->kind.size());
        core::secret_store::wipe_string(credential->credential);
        return out;
    };
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(work)));
    if (!done) co_return fail(Error::message("hub_ticket_unavailable"));
    if (!*done) co_return std::unexpected(done->error());
    co_return lib::Reply::secret(**done);
}

}  // namespace

void register_agent_hub_commands(lib::CommandTable& t) {
    lib::add_blocking(t, "agent_identity", identity);
    lib::add_async(t, "agent_hub_credential", hub_credential);
}

}  // namespace velorn::app::agent::hub
