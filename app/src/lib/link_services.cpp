#include "app/src/lib/link_services.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/lib/host_confirm.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/link/app_env.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/caps_registry/platform_record.hpp"
#include "core/src/link/consent/consent_revoke.hpp"
#include "core/src/secure/secure_state.hpp"
#include "core/src/link/connect/exit.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/consent/consent_tracking.hpp"
#include "core/src/link/session/hub_events.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "core/src/sync/state.hpp"
#include "platform/linux/linux_system_info.hpp"

namespace velorn::app::lib {

namespace {

std::optional<core::ctx::ServiceAccess> service_access_of(const std::weak_ptr<sync::SyncFeature>& feature) {
    auto sync = feature.lock();
    if (!sync) return std::nullopt;
    return sync->state().with([](const core::sync::SyncRecord& r) -> std::optional<core::ctx::ServiceAccess> {
        if (r.api_base.empty()) return std::nullopt;  // not signed in to a service in this run yet
        core::ctx::ServiceAccess access;
        access.base_url = r.api_base;
        if (!r.session_token.empty()) access.session_token = r.session_token;
        if (r.config.device_id) access.device_id = std::to_string(*r.config.device_id);
        access.device_key = r.config.device_key;
        return access;
    });
}

}  // namespace

void core_host_install(App& app) {
    core::ctx::set_core_runtime(app.runtime());
    if (core::ctx::core_host()) return;
    // The environment holds the handle through a shared owner that never frees it: the application
    // lives to the end of the process and the core may keep the handle that long.
    std::shared_ptr<App> handle(&app, [](App*) {});
    auto env = std::make_shared<link::AppEnvironment>(app.dirs(), handle);
    env->set_emitter(
        [&app](std::string_view event, const nlohmann::ordered_json& payload) { app.emit_all(event, payload); });
    env->update_providers([&app](link::AppEnvironment::Providers& p) {
        p.ui_english = [] { return ui_english(); };
        p.confirm = [&app](core::ctx::ConfirmPrompt prompt) { return host_confirm(app, std::move(prompt)); };
        p.download_dir = [&app]() -> std::filesystem::path {
            auto guard = app.states().get<pathguard::PathGuard>();
            if (!guard) return {};
            return guard->downloads_dir_guarded().value_or(std::filesystem::path{});
        };
        // The service's address and the signed-in device's credentials, as the sync state holds them.
        // Held weakly: the link poll asks from its own task, and must not reach a closed application.
        p.service_access = [sync = std::weak_ptr(app.states().get<sync::SyncFeature>())] {
            return service_access_of(sync);
        };
        p.secure_lock = [&app] {
            if (auto secure = app.states().get<core::secure::SecureState>()) secure->lock_now();
        };
    });
    core::ctx::set_core_host(std::move(env));
}

void link_services_start(App& app) {
    core_host_install(app);
    // This machine's kernel, architecture, session and display adapters for the platform record.
    core::link::caps_registry::set_system_info(std::make_shared<platform::LinuxSystemInfo>());
    // The link registry with this device's capability probes and the channel services (input, clip,
    // audio, screen, cursor, mic) join here as they are built; the consent gate goes in front of them.
    static std::once_flag consent_once;  // wrapping twice would track every channel twice
    std::call_once(consent_once,
                   [] { core::link::consent::consent_attach_session(*core::link::session::link_context()); });
    // The failure hook and the file-channel delivery join here, then the core link start:
    core::link::start::link_core_start();
    if (!app.exit_hooks().link_shutdown_all)
        app.exit_hooks().link_shutdown_all = [] { core::link::connect::link_shutdown_all(core::link::connect::link_registry()); };
    // then the platform probe provider, the audio restore thread, the audio and microphone services,
    // the scenes and phone-companion tasks, the link data folder and settings, and the subscriptions to
    // "kvm:notice", "LinkChannelRequest", session states and "kvm:devices-changed".
    core::link::session::link_on_hub_event(
        "LinkChannelRequest", std::make_shared<const core::link::session::HubHandler>(
                                  [](const core::link::session::HubIn& m) { core::link::consent::consent_on_channel_request(m); }));
}

}  // namespace velorn::app::lib
