#include "app/src/lib/link_services.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/lib/host_confirm.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/lib/dispatcher_commands.hpp"
#include "app/src/link/app_env.hpp"
#include "app/src/link/caps/desktop_probes.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/caps_registry/cap_read.hpp"
#include "core/src/link/caps_registry/core_probes.hpp"
#include "core/src/link/caps_registry/platform_record.hpp"
#include "core/src/link/caps_registry/publisher.hpp"
#include "core/src/link/caps_registry/registry.hpp"
#include "core/src/link/consent/consent_revoke.hpp"
#include "core/src/secure/secure_state.hpp"
#include "core/src/link/consent/consent_tracking.hpp"
#include "core/src/link/session/hub_events.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "platform/linux/linux_desktop_probe.hpp"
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

void link_services_start(App& app) {
    core_host_install(app);
    // This machine's kernel, architecture, session and display adapters for the platform record.
    auto system = std::make_shared<platform::LinuxSystemInfo>();
    core::link::caps_registry::set_system_info(system);
    // This device's capability probes: the core's first, then the application's.
    static std::once_flag probes_once;
    std::call_once(probes_once, [&app, system] {
        namespace cr = core::link::caps_registry;
        auto state = core::link::session::session_registry();
        cr::caps_registry_init(*state);
        link::caps::AppProbeEnv env;
        env.desktop = std::make_shared<platform::LinuxDesktopProbe>();
        env.system = system;
        // The slot is held weakly: the probes live in the process-wide registry, past this application.
        std::weak_ptr<ViewDecodeSlot> view_slot = app.states().get<ViewDecodeSlot>();
        env.view_cap = [view_slot]() -> std::optional<cr::Cap> {
            auto slot = view_slot.lock();
            auto text = slot ? slot->get() : std::nullopt;
            if (!text) return std::nullopt;
            auto cap = cr::cap_from_text(*text);
            return cap ? std::optional<cr::Cap>(std::move(*cap)) : std::nullopt;
        };
        link::caps::caps_register_app_probes(*state, std::move(env));
        app.feature_hooks().publish_local_caps = [] {
            cr::caps_request_publish(cr::RecheckRequest{nullptr, std::nullopt, false});
        };
    });
    // The link registry with this device's capability probes and the channel services (input, clip,
    // audio, screen, cursor, mic) join here as they are built; the consent gate goes in front of them.
    static std::once_flag consent_once;  // wrapping twice would track every channel twice
    std::call_once(consent_once,
                   [] { core::link::consent::consent_attach_session(*core::link::session::link_context()); });
    // The failure hook and the file-channel delivery join here, then the core link start:
    core::link::start::link_core_start();
    core::link::caps_registry::caps_publisher_start();
    // then the platform probe provider, the audio restore thread, the audio and microphone services,
    // the scenes and phone-companion tasks, the link data folder and settings, and the subscriptions to
    // "kvm:notice", "LinkChannelRequest", session states and "kvm:devices-changed".
    core::link::session::link_on_hub_event(
        "LinkChannelRequest", std::make_shared<const core::link::session::HubHandler>(
                                  [](const core::link::session::HubIn& m) { core::link::consent::consent_on_channel_request(m); }));
}

}  // namespace velorn::app::lib
