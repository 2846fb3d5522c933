#include "app/src/link/caps/caps_commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/link/caps/fixes.hpp"
#include "app/src/link/pair/pair_states.hpp"
#include "app/src/link/status_json.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/link/caps_registry/device_list.hpp"
#include "core/src/link/caps_registry/nudge.hpp"
#include "core/src/link/caps_registry/publisher.hpp"
#include "core/src/link/caps_registry/registry.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/ctx/spawn.hpp"
#include "shell/include/opener.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velorn::app::link::caps {
namespace {

using boost::asio::awaitable;
using lib::CommandContext;
using lib::CommandResult;

struct FeatureArg {
    cr::CapKey key;
    static std::expected<FeatureArg, std::string> from_arg(const nlohmann::json& v) {
        auto key = cr::cap_key_from_name(v);
        if (!key) return std::unexpected(key.error());
        return FeatureArg{*key};
    }
};

Error coded(std::string code) { return Error::message(std::move(code)); }
Error forbidden() { return coded("forbidden"); }

CommandResult record_reply(const cr::CapsRecord& record) {
    return lib::Reply(cr::caps_record_to_json(record));
}

CommandResult link_caps_self(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(forbidden());
    return record_reply(cr::caps_local_snapshot());
}

awaitable<CommandResult> link_caps_recheck(CommandContext& ctx) {
    if (!ctx.from_main()) co_return fail(forbidden());
    if (!cr::caps_registry_state()) {
        auto recheck = cr::caps_recheck(std::vector<cr::CapKey>{}, true);
        auto record = co_await std::move(recheck);
        co_return record_reply(record);
    }
    auto reply = std::make_shared<core::ctx::Completer<cr::CapsRecord>>();
    auto pending = reply->pending();
    cr::caps_request_publish(cr::RecheckRequest{std::move(reply), std::vector<cr::CapKey>{}, true});
    auto record = co_await core::ctx::async_join(std::move(pending));
    if (!record) co_return fail(coded("probe_failed"));
    co_return record_reply(*record);
}

nlohmann::ordered_json device_json(const cr::DeviceEntry& e) {
    nlohmann::ordered_json j;
    j["deviceId"] = e.device_id;
    j["name"] = e.name;
    j["platform"] = e.platform;
    j["online"] = e.online;
    j["isThis"] = e.is_this;
    j["link"] = e.link ? cr::peer_record_to_json(*e.link) : nlohmann::ordered_json(nullptr);
    j["grants"] = e.grants;
    j["controllable"] = e.controllable;
    return j;
}

// {state, at, error}: state "" before the capability registry has run.
nlohmann::ordered_json publish_json() {
    cr::PublishStatus status;
    if (auto registry = cr::caps_registry_state()) status = registry->status();
    else status.state.clear();
    nlohmann::ordered_json j;
    j["state"] = status.state;
    j["at"] = status.at ? nlohmann::ordered_json(*status.at) : nlohmann::ordered_json(nullptr);
    j["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
    return j;
}

awaitable<CommandResult> link_devices(CommandContext& ctx, std::optional<bool> refresh) {
    if (!ctx.from_main()) co_return fail(forbidden());
    auto list = co_await cr::link_devices_fetch(refresh.value_or(false));
    if (!list) co_return fail(coded(list.error()));
    // The device list with each device's published record, and how this device's own record stands
    // at the service: a record that failed to publish leaves the other devices with an old one.
    nlohmann::ordered_json devices = nlohmann::ordered_json::array();
    for (const auto& e : *list) devices.push_back(device_json(e));
    nlohmann::ordered_json out;
    out["devices"] = std::move(devices);
    out["publish"] = publish_json();
    co_return lib::Reply(out);
}

std::optional<std::string> path_name(core::link::noise_tcp::PathCode code) {
    static constexpr const char* k_names[] = {"host", "srflx", "relay", "ws", "bulk", "lan_direct"};
    const auto i = static_cast<std::size_t>(code);
    return i < std::size(k_names) ? std::optional<std::string>(k_names[i]) : std::nullopt;
}

awaitable<CommandResult> link_pair_caps(CommandContext& ctx, std::int64_t device_id) {
    if (!ctx.from_main()) co_return fail(forbidden());
    auto list = co_await cr::link_devices_fetch(false);
    if (!list) co_return fail(coded(list.error()));
    auto self = std::find_if(list->begin(), list->end(), [](const cr::DeviceEntry& e) { return e.is_this; });
    auto peer = std::find_if(list->begin(), list->end(),
                             [&](const cr::DeviceEntry& e) { return e.device_id == device_id && !e.is_this; });
    if (peer == list->end()) co_return fail(coded("no_device"));
    pair::PairInput in;
    in.self_name = self != list->end() ? self->name : std::string();
    in.peer_name = peer->name;
    in.peer_platform = peer->platform;
    in.peer_record = peer->link;
    in.self_record = cr::caps_local_snapshot();
    // The verdicts are of the pair as it is linked now: the device's current link gives the path, never
    // that of a session that is closing.
    auto registry = core::link::connect::link_registry();
    auto links = core::link::session::session_registry();
    if (auto live = app::link::link_now_for_device(registry.get(), *links, device_id))
        in.path = path_name(live->path());
    auto store = core::grants::grants_store();
    if (auto grant = core::grants::grant_for_peer(store.get(), device_id)) in.granted_to_peer = grant->features;
    in.granted_by_peer = core::grants::grants_to_me(store.get(), core::grants::device_directory(), device_id);
    in.peer_has_grants = peer->grants;
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& entry : pair::caps_pair_states(in)) out.push_back(pair::pair_entry_to_json(entry));
    co_return lib::Reply(out);
}

// Asks twice more for a re-check, about 5 and 20 seconds after a successful fix.
awaitable<void> fix_recheck_task() {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (auto wait : {std::chrono::seconds(5), std::chrono::seconds(15)}) {
        timer.expires_after(wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
        cr::caps_request_publish(cr::RecheckRequest{nullptr, std::nullopt, false});
    }
}

awaitable<CommandResult> link_fix(CommandContext& ctx, FeatureArg feature) {
    if (!ctx.from_main()) co_return fail(forbidden());
    const cr::CapsRecord record = cr::caps_local_snapshot();
    auto it = record.features.find(feature.key);
    const cr::Cap cap = it != record.features.end() ? it->second : cr::probe_failed_cap();
    std::optional<cr::Fix> fix;
    if (std::holds_alternative<cr::CapSupported>(cap)) co_return lib::Reply();
    if (const auto* n = std::get_if<cr::CapNeedsPermission>(&cap)) fix = n->fix;
    if (const auto* u = std::get_if<cr::CapUnsupported>(&cap)) fix = u->fix;
    if (!fix) co_return fail(coded("fix_unavailable"));
    lib::App& app = ctx.app();
    auto outcome = caps_fix_apply(*fix, [&app](const std::string& url) { return app.opener().open_url(url).has_value(); });
    cr::caps_request_publish(cr::RecheckRequest{nullptr, std::vector<cr::CapKey>{feature.key}, false});
    if (!outcome) co_return fail(coded(outcome.error()));
    core::ctx::core_spawn(fix_recheck_task());
    co_return lib::Reply();
}

awaitable<CommandResult> link_nudge(CommandContext& ctx, std::int64_t device_id, FeatureArg feature,
                                    std::string reason_code) {
    if (!ctx.from_main()) co_return fail(forbidden());
    auto request = cr::caps_nudge_request(cr::caps_api_client(), std::string(cr::cap_key_name(feature.key)),
                                          std::move(reason_code), device_id);
    auto done = co_await std::move(request);
    if (!done) co_return fail(coded(done.error()));
    co_return lib::Reply();
}

}  // namespace

void register_caps_commands(lib::CommandTable& t) {
    lib::add_sync(t, "link_caps_self", link_caps_self);
    lib::add_async(t, "link_caps_recheck", link_caps_recheck);
    lib::add_async(t, "link_devices", link_devices, lib::arg<std::optional<bool>>("refresh"));
    lib::add_async(t, "link_pair_caps", link_pair_caps, lib::arg<std::int64_t>("deviceId"));
    lib::add_async(t, "link_fix", link_fix, lib::arg<FeatureArg>("feature"));
    lib::add_async(t, "link_nudge", link_nudge, lib::arg<std::int64_t>("deviceId"), lib::arg<FeatureArg>("feature"),
                   lib::arg<std::string>("reasonCode"));
}

}  // namespace velorn::app::link::caps
