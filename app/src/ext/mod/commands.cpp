#include "app/src/ext/mod/commands.hpp"

#include <filesystem>

#include "app/src/ext/background/commands.hpp"
#include "app/src/ext/background/manager.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "app/src/ext/mod/absorb_export.hpp"
#include "app/src/ext/mod/enabled_here.hpp"
#include "app/src/ext/mod/paths.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/mod/install_json.hpp"
#include "app/src/ext/mod/local_state.hpp"
#include "app/src/ext/mod/prepare.hpp"
#include "app/src/ext/mod/refresh.hpp"
#include "app/src/ext/mod/sdk_download.hpp"
#include "app/src/ext/secure_session/commands.hpp"
#include "app/src/ext/sync_files/commands.hpp"
#include "app/src/ext/devices/device_perms.hpp"
#include "app/src/ext/devices/shortcuts.hpp"
#include "app/src/ext/realtime/hub/conn.hpp"
#include "app/src/ext/pdf/calls.hpp"
#include "app/src/ext/sysperm/sysperm_methods.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/product.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::app::ext {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using State = std::shared_ptr<ExtState>;

CommandResult list_command(CommandContext&, const State& s) {
    return lib::Reply::raw(ext_registry_to_json(ext_installs_snapshot(*s)));
}

CommandResult copies_command(CommandContext&, const std::string& owner, const State& s) {
    return lib::Reply::raw(ext_registry_to_json(ext_copies_of(*s, owner)));
}

CommandResult prepare_blocking(ExtState& s, const std::string& id, const std::string& version) {
    auto client = core::net::service_http_client();
    if (!client) return fail(Error::message("sunucuya ulaşılamadı: " + client.error().text()));
    auto text = ext_prepare_run(s, **client, id, version, lib::k_product_version);
    if (!text) return fail(text.error());
    return lib::Reply::raw(std::move(*text));
}

// This device's id at the service as the sync engine keeps it; none when it is not registered.
std::optional<std::int64_t> sync_device_id(lib::App& app) {
    auto sync = app.states().get<sync::SyncFeature>();
    if (!sync) return std::nullopt;
    return sync->state().with([](const core::sync::SyncRecord& r) { return r.config.device_id; });
}

CommandResult refresh_blocking(lib::App& app, ExtState& s) {
    auto client = core::net::service_http_client();
    if (!client) return fail(Error::message("sunucuya ulaşılamadı: " + client.error().text()));
    auto list = ext_load_installs(s, **client,
                                  {.app_version = lib::k_product_version,
                                   .device_id = sync_device_id(app),
                                   .on_changed = [&app] { app.emit_all("ext:changed", nullptr); }});
    if (!list) return fail(list.error());
    // Backgrounds follow the new registry; devices of extensions that lost hardware access close.
    ext_bg_reconcile(app);
    // The registry stands on the cached list then, and the front end shows it as not current.
    if (list->list_refused) return fail(*list->list_refused);
    return lib::Reply::raw(ext_registry_to_json(list->entries));
}

CommandResult sdk_blocking(ExtState& s, pathguard::PathGuard& guard, const std::string& dest) {
    auto client = core::net::service_http_client();
    if (!client) return fail(Error::message("sunucuya ulaşılamadı: " + client.error().text()));
    auto text = ext_sdk_download_run(s, **client, guard, dest);
    if (!text) return fail(text.error());
    return lib::Reply::raw(std::move(*text));
}

boost::asio::awaitable<CommandResult> sdk_command(CommandContext&, const std::string& dest, const State& s,
                                                  const std::shared_ptr<pathguard::PathGuard>& guard) {
    return lib::run_blocking([s, guard, dest] { return sdk_blocking(*s, *guard, dest); });
}

CommandResult absorb_blocking(ExtState& s, const std::string& ext_id) {
    auto client = core::net::service_http_client();
    if (!client) return fail(lib::json_rejection(AbsorbError{"network", client.error().text()}.to_json()));
    auto folder = ext_absorb_export_run(s, **client, ext_id);
    if (!folder) return fail(lib::json_rejection(folder.error().to_json()));
    return lib::ReplyJson(*folder);
}

boost::asio::awaitable<CommandResult> absorb_command(CommandContext&, const std::string& ext_id, const State& s) {
    return lib::run_blocking([s, ext_id] { return absorb_blocking(*s, ext_id); });
}

// Package checks hash, unpack and download: each runs as one job on the blocking pool.
boost::asio::awaitable<CommandResult> prepare_command(CommandContext&, const std::string& id,
                                                      const std::string& version, const State& s) {
    return lib::run_blocking([s, id, version] { return prepare_blocking(*s, id, version); });
}

boost::asio::awaitable<CommandResult> refresh_command(CommandContext& ctx, const State& s) {
    return lib::run_blocking([&app = ctx.app(), s] { return refresh_blocking(app, *s); });
}

// The user's switch on this device; what runs of the extension follows the registry at once
// (backgrounds, picture-in-picture windows, realtime and secure sessions), and the windows are told.
CommandResult enabled_blocking(lib::App& app, ExtState& s, const std::string& id, bool enabled) {
    if (auto set = ext_set_enabled_here(s, id, enabled); !set) return fail(set.error());
    ext_bg_reconcile(app);
    app.emit_all("ext:changed", nullptr);
    return lib::Reply::raw(ext_registry_to_json(ext_installs_snapshot(s)));
}

boost::asio::awaitable<CommandResult> enabled_command(CommandContext& ctx, const std::string& id, bool enabled,
                                                      const State& s) {
    const bool main = ctx.from_main();
    return lib::run_blocking([&app = ctx.app(), s, id, enabled, main]() -> CommandResult {
        if (!main) return fail(Error::message("forbidden"));
        return enabled_blocking(app, *s, id, enabled);
    });
}

}  // namespace

void ext_setup(lib::App& app) {
    auto state = std::make_shared<ExtState>(ext_data_dir(app.dirs().data));
    std::error_code ec;
    std::filesystem::create_directories(state->data_dir() / "pkg", ec);
    // A question left open would hold its call's thread, and the exit with it, until its time is up.
    app.exit_hooks().ext_questions_end = [state] { ext_end_questions(*state); };
    app.states().manage(std::move(state));
    sync_files::sync_files_setup(app);
    sysperm_setup(app);
    pdf_setup(app);
    realtime_setup(app);
    devices_setup(app);
    ext_bg_setup(app);
}

void register_ext_package_commands(lib::CommandTable& t) {
    const auto st = lib::state<ExtState>("ext");
    lib::add_sync(t, "ext_list", list_command, st);
    lib::add_sync(t, "ext_copies", copies_command, lib::arg<std::string>("owner"), st);
    lib::add_async(t, "ext_prepare", prepare_command, lib::arg<std::string>("id"), lib::arg<std::string>("version"), st);
    lib::add_async(t, "ext_refresh", refresh_command, st);
    lib::add_async(t, "ext_set_enabled", enabled_command, lib::arg<std::string>("id"), lib::arg<bool>("enabled"), st);
    lib::add_async(t, "ext_absorb_export", absorb_command, lib::arg<std::string>("extId"), st);
    lib::add_async(t, "ext_sdk_download", sdk_command, lib::arg<std::string>("dest"), st,
                   lib::state<pathguard::PathGuard>("guard"));
    sync_files::register_ext_sync_commands(t);
    secure_session::register_secure_session_commands(t);
    register_sysperm_commands(t);
    register_devices_commands(t);
    register_ext_background_commands(t);
    register_device_perm_commands(t);
}

}  // namespace velorn::app::ext
