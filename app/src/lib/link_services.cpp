#include "app/src/lib/link_services.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/lib/host_confirm.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/link/app_env.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/caps_registry/platform_record.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "core/src/link/chan/fs/fs_transfers.hpp"
#include "core/src/link/consent/consent_revoke.hpp"
#include "core/src/link/drive/drive_watch.hpp"
#include "core/src/secure/secure_state.hpp"
#include "core/src/link/consent/consent_tracking.hpp"
#include "core/src/link/session/hub_events.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "platform/linux/linux_system_info.hpp"

namespace velorn::app::lib {

void core_host_install(App& app) {
    core::ctx::set_core_runtime(app.runtime());
    if (core::ctx::core_host()) return;
    // The environment holds the handle through a shared owner that never frees it: the application
    // lives to the end of the process and the core may keep the handle that long.
    std::shared_ptr<App> handle(&app, [](App*) {});
    auto env = std::make_shared<link::AppEnvironment>(app.dirs(), handle);
    env->set_emitter(
        [&app](std::string_view event, const nlohmann::json& payload) { app.emit_all(event, payload); });
    env->update_providers([&app](link::AppEnvironment::Providers& p) {
        p.ui_english = [] { return ui_english(); };
        p.confirm = [&app](core::ctx::ConfirmPrompt prompt) { return host_confirm(app, std::move(prompt)); };
        p.download_dir = [&app]() -> std::filesystem::path {
            auto guard = app.states().get<pathguard::PathGuard>();
            if (!guard) return {};
            return guard->downloads_dir_guarded().value_or(std::filesystem::path{});
        };
        p.secure_lock = [&app] {
            if (auto secure = app.states().get<core::secure::SecureState>()) secure->lock_now();
        };
    });
    core::ctx::set_core_host(std::move(env));
}

void link_services_start(App& app, std::shared_ptr<platform::Volumes> volumes) {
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
    // The drive watcher starts once the drive store has loaded drives.json.
    core::link::drive::drive_watch_start(std::move(volumes));
    // The exit ends every file transfer (partial files removed, peers told) and the watcher.
    app.exit_hooks().files_stop_all = [] {
        core::link::chan::files::files_stop_all();
        core::link::chan::fs::fs_transfers_stop_all();
        core::link::drive::drive_watch_stop();
    };
    // then the platform probe provider, the audio restore thread, the audio and microphone services,
    // the scenes and phone-companion tasks, the link data folder and settings, and the subscriptions to
    // "kvm:notice", "LinkChannelRequest", session states and "kvm:devices-changed".
    core::link::session::link_on_hub_event(
        "LinkChannelRequest", std::make_shared<const core::link::session::HubHandler>(
                                  [](const core::link::session::HubIn& m) { core::link::consent::consent_on_channel_request(m); }));
}

}  // namespace velorn::app::lib
