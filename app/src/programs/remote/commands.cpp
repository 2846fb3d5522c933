// Remote-access commands of the front end: the remote switch of a program on this or another device,
// the methods the service lists, the history and devices screens, the hub-ready signal, incoming
// commands and app-data changes.

#include "app/src/programs/remote/commands.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/programs/remote/app_data.hpp"
#include "app/src/programs/remote/consent.hpp"
#include "app/src/programs/remote/devices.hpp"
#include "app/src/programs/remote/local.hpp"
#include "app/src/programs/remote/run.hpp"
#include "app/src/programs/remote/state.hpp"
#include "core/src/base/json_int.hpp"

namespace velorn::app::programs::remote {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::ReplyJson;

CommandResult coded_fail(std::string code) { return fail(Error::message(std::move(code))); }

template <class T>
CommandResult reply_of(Coded<T> r) {
    if (!r) return coded_fail(std::move(r.error()));
    return ReplyJson(std::move(*r));
}

Coded<OJson> remote_set(lib::App& app, const std::string& program_id, bool enabled, std::optional<std::int64_t> device) {
    auto api = remote_api_client(app);
    if (!api) return std::unexpected(api.error());
    const std::int64_t target = device.value_or(api->device_id);
    const bool here = target == api->device_id;
    bool approved = false;
    // A consent left on here would let a later "on" from another device count as this device's.
    if (here && !enabled && !remote_local_save(app, api->device_id, program_id, false)) return std::unexpected("io_error");
    if (here && enabled) {
        auto methods = remote_methods_get(*api, program_id);
        if (!methods) return std::unexpected(methods.error());
        const auto exposed = remote_exposed_methods(app, program_id);
        if (remote_method_names(*methods).empty() || exposed.empty()) return std::unexpected("no_remote_methods");
        if (!remote_consent(app, program_id, exposed)) return std::unexpected("cancelled");
        // A consent this device could not record is none: the service is not switched on for it.
        if (!remote_local_save(app, api->device_id, program_id, true)) return std::unexpected("io_error");
        approved = true;
    }
    auto answer = remote_settings_api(*api, target, program_id, enabled);
    if (!answer) {
        if (approved) remote_local_save(app, api->device_id, program_id, false);
        return std::unexpected(answer.error());
    }
    (void)remote_devices_refresh(app, *api);
    return answer;
}

Coded<OJson> remote_devices_command(lib::App& app) {
    auto api = remote_api_client(app);
    if (!api) return std::unexpected(api.error());
    auto list = remote_devices_get(*api);
    if (!list) return std::unexpected(list.error());
    remote_enabled_set(app, remote_devices_parse(*list, api->device_id));
    if (list->is_null()) *list = OJson::object();
    if (list->is_object()) {
        if (!list->contains("thisDeviceId") || (*list)["thisDeviceId"].is_null()) (*list)["thisDeviceId"] = api->device_id;
        const auto self = remote_this_device(*list, api->device_id);
        if (auto devices = list->find("devices"); devices != list->end() && devices->is_array())
            for (auto& d : *devices) {
                if (!d.is_object()) continue;
                auto id = d.find("deviceId");
                if (id == d.end() || json_int64(*id) != self) continue;
                auto rp = d.find("remotePrograms");
                if (rp == d.end() || !rp->is_array()) continue;
                OJson kept = OJson::array();
                for (const auto& e : *rp) {
                    const OJson* pid = &e;
                    if (e.is_object()) {
                        auto k = e.find("programId");
                        if (k == e.end()) k = e.find("id");
                        pid = k == e.end() ? nullptr : &*k;
                    }
                    if (pid && pid->is_string() && remote_local_allows(app, self, pid->get<std::string>())) kept.push_back(e);
                }
                *rp = std::move(kept);
            }
    }
    return list;
}

boost::asio::awaitable<CommandResult> program_remote_set(CommandContext& ctx, std::string program_id, bool enabled,
                                                         std::optional<std::int64_t> device) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, program_id, enabled, device]() -> CommandResult {
        if (!main) return coded_fail("forbidden");
        return reply_of(remote_set(app, program_id, enabled, device));
    });
}

boost::asio::awaitable<CommandResult> program_remote_methods(CommandContext& ctx, std::string program_id) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, program_id]() -> CommandResult {
        if (!main) return coded_fail("forbidden");
        auto api = remote_api_client(app);
        if (!api) return coded_fail(api.error());
        return reply_of(remote_methods_get(*api, program_id));
    });
}

boost::asio::awaitable<CommandResult> program_remote_history(CommandContext& ctx, std::optional<std::uint32_t> limit) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main, limit]() -> CommandResult {
        if (!main) return coded_fail("forbidden");
        auto api = remote_api_client(app);
        if (!api) return coded_fail(api.error());
        const std::uint32_t n = std::clamp<std::uint32_t>(limit.value_or(50), 1, 200);
        return reply_of(remote_api_send(*api, "GET", "/api/devices/program-commands?limit=" + std::to_string(n)));
    });
}

boost::asio::awaitable<CommandResult> program_remote_devices(CommandContext& ctx) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main]() -> CommandResult {
        if (!main) return coded_fail("forbidden");
        return reply_of(remote_devices_command(app));
    });
}

boost::asio::awaitable<CommandResult> program_remote_hub_ready(CommandContext& ctx) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), main]() -> CommandResult {
        if (!main) return coded_fail("forbidden");
        this_device_identity_refresh(app);
        if (auto api = remote_api_client(app)) (void)remote_devices_refresh(app, *api);
        return ReplyJson(nullptr);
    });
}

boost::asio::awaitable<CommandResult> program_remote_command(CommandContext& ctx, OJson cmd) {
    return lib::run_blocking([&app = ctx.app(), label = ctx.window_label(), cmd = std::move(cmd)]() -> CommandResult {
        return reply_of(remote_command_run(app, label, cmd));
    });
}

boost::asio::awaitable<CommandResult> program_app_data_changed(CommandContext& ctx, OJson ev) {
    return lib::run_blocking([&app = ctx.app(), label = ctx.window_label(), ev = std::move(ev)]() -> CommandResult {
        auto r = remote_app_data_changed(app, label, ev);
        if (!r) return coded_fail(r.error());
        return ReplyJson(*r);
    });
}

}  // namespace

void register_program_remote_commands(lib::CommandTable& table) {
    lib::add_async(table, "program_remote_set", program_remote_set, arg<std::string>("programId"), arg<bool>("enabled"),
                   arg<std::optional<std::int64_t>>("deviceId"));
    lib::add_async(table, "program_remote_methods", program_remote_methods, arg<std::string>("programId"));
    lib::add_async(table, "program_remote_history", program_remote_history, arg<std::optional<std::uint32_t>>("limit"));
    lib::add_async(table, "program_remote_devices", program_remote_devices);
    lib::add_async(table, "program_remote_hub_ready", program_remote_hub_ready);
    lib::add_async(table, "program_remote_command", program_remote_command, arg<OJson>("cmd"));
    lib::add_async(table, "program_app_data_changed", program_app_data_changed, arg<OJson>("ev"));
}

}  // namespace velorn::app::programs::remote
