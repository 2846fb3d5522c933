#include "app/src/startup/link_services.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/confirm/host_confirm.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/startup/dispatcher_commands.hpp"
#include "app/src/auth_token/signed_out.hpp"
#include "app/src/kvm/caps_adapter.hpp"
#include "app/src/link/app_env.hpp"
#include "app/src/link/audio/audio_start.hpp"
#include "app/src/link/audio/caps_changed.hpp"
#include "app/src/link/mic/channel.hpp"
#include "app/src/link/mic/mic_start.hpp"
#include "app/src/link/audio/controller.hpp"
#include "app/src/link/identity_keys.hpp"
#include "app/src/secure/secrets/secrets_state.hpp"
#include "app/src/link/caps/desktop_probes.hpp"
#include "app/src/link/caps/failure_hook.hpp"
#include "app/src/link/chan/input/input_link.hpp"
#include "app/src/link/droid/commands.hpp"
#include "app/src/link/emergency/chord_watcher.hpp"
#include "app/src/link/emergency/emergency_stop.hpp"
#include "app/src/link/indicator/refresh.hpp"
#include "app/src/clipsync/remote_paste.hpp"
#include "app/src/link/link_data_dir.hpp"
#include "app/src/link/media/screen/channel.hpp"
#include "app/src/link/media/scenes/start.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/stop.hpp"
#include "app/src/link/media/view/track_hook.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/kvm/session/identity_key.hpp"
#include "core/src/link/caps_registry/cap_read.hpp"
#include "core/src/link/caps_registry/core_probes.hpp"
#include "core/src/link/caps_registry/platform_record.hpp"
#include "core/src/link/caps_registry/publisher.hpp"
#include "core/src/link/caps_registry/registry.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "core/src/link/chan/fs/transfers.hpp"
#include "core/src/link/consent/revoke.hpp"
#include "core/src/link/drive/drive_watch.hpp"
#include "core/src/secure/area/secure_state.hpp"
#include "core/src/link/connect/exit.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/consent/tracking.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/hub_events.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/start/lan_start.hpp"
#include "app/src/link/audio/restore_session.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"
#include "platform/include/socket_owner.hpp"
#include "platform/include/screen/screen_capture.hpp"
#include "core/src/sync/state.hpp"
#include "platform/linux/linux_desktop_probe.hpp"
#include "platform/linux/linux_system_info.hpp"

namespace velorn::app::startup {

using lib::App;
using lib::ui_english;
namespace {

inline constexpr log::Target k_log{"app_lib::link"};

// This computer's sync device id, once it is registered.
std::optional<std::int64_t> sync_device_of(App& app) {
    auto sync = app.states().get<sync::SyncFeature>();
    if (!sync) return std::nullopt;
    return sync->state().with([](const core::sync::SyncRecord& r) { return r.config.device_id; });
}

// The identity keys of this application's secret store, made once per application.
std::shared_ptr<link::DeviceIdentityKeys> identity_keys(App& app) {
    if (auto keys = app.states().get<link::DeviceIdentityKeys>()) return keys;
    auto secrets = app.states().get<secure::secrets::SecretsState>();
    link::DeviceIdentityKeys::Options options;
    options.clock = &app.clock();
    if (secrets) {
        options.load = [secrets](std::int64_t device_id) {
            core::kvm::session::KvmIdentityStore store{
                secrets->data_dir(), secrets->entries(),
                [secrets](const core::secret_store::SecretLocator& locator, std::chrono::seconds wait) {
                    return secrets->gate().secret_read(secrets->data_dir(), locator, wait);
                }};
            return core::kvm::session::kvm_identity_key(store, device_id);
        };
        // Only the exit stops the keys: the user key's waits end with it.
        options.cancel_load = [secrets] { secrets->cancel_key_waits(); };
    }
    auto keys = link::DeviceIdentityKeys::start(std::move(options));
    app.states().manage(keys);
    return keys;
}

}  // namespace

void core_host_install(const std::shared_ptr<App>& app) {
    core::ctx::set_core_runtime(app->runtime());
    if (core::ctx::core_host()) return;
    // Every entry reaches the application weakly: the core may hold the environment past it.
    std::weak_ptr<App> weak = app;
    // This device's identity key: loaded off the caller's thread, each wait bounded; the load starts
    // now when the computer is registered already.
    std::weak_ptr<link::DeviceIdentityKeys> weak_keys = identity_keys(*app);
    if (auto id = sync_device_of(*app)) weak_keys.lock()->warm(*id);
    auto env = std::make_shared<link::AppEnvironment>(app->dirs(), app);
    env->set_emitter([weak](std::string_view event, const nlohmann::ordered_json& payload) {
        if (auto a = weak.lock()) a->emit_all(event, payload);
    });
    env->update_providers([weak, weak_keys](link::AppEnvironment::Providers& p) {
        p.ui_english = [] { return ui_english(); };
        p.indicator_start = [weak] {
            if (auto a = weak.lock()) link::indicator::link_indicator_start(a);
        };
        p.kvm_identity_key = [weak_keys](std::int64_t device_id) -> Result<core::ctx::Key32> {
            auto keys = weak_keys.lock();
            if (!keys) return fail("not_ready");
            return keys->secret(device_id);
        };
        p.kvm_key = [weak, weak_keys]() -> std::optional<core::ctx::Key32> {
            auto a = weak.lock();
            auto keys = weak_keys.lock();
            auto id = a ? sync_device_of(*a) : std::nullopt;
            if (!keys || !id) return std::nullopt;
            auto key = keys->public_key(*id);
            if (!key) keys->warm(*id);  // loaded in the background for a later ask
            return key;
        };
        // The service's address with this computer's sync device credentials, once it has them.
        p.service_access = [weak]() -> std::optional<core::ctx::ServiceAccess> {
            auto a = weak.lock();
            auto sync = a ? a->states().get<sync::SyncFeature>() : nullptr;
            if (!sync) return std::nullopt;
            return sync->state().with([](const core::sync::SyncRecord& r) -> std::optional<core::ctx::ServiceAccess> {
                const bool device = r.config.device_id && r.config.device_key;
                if (r.api_base.empty() && !device) return std::nullopt;  // not signed in to a service yet
                core::ctx::ServiceAccess access;
                access.base_url = r.api_base.empty() ? core::net::service_address().base_url : r.api_base;
                if (!r.session_token.empty()) access.session_token = std::string(r.session_token.view());
                if (r.config.device_id) access.device_id = std::to_string(*r.config.device_id);
                access.device_key = r.config.device_key;
                return access;
            });
        };
        p.confirm = [weak](core::ctx::ConfirmPrompt prompt) {
            auto a = weak.lock();
            return a ? confirm::host_confirm(*a, std::move(prompt)) : core::ctx::Pending<bool>::ready(false);
        };
        p.download_dir = [weak]() -> std::filesystem::path {
            auto a = weak.lock();
            auto guard = a ? a->states().get<pathguard::PathGuard>() : nullptr;
            if (!guard) return {};
            return guard->downloads_dir_guarded().value_or(std::filesystem::path{});
        };
        p.secure_lock = [weak] {
            auto a = weak.lock();
            if (auto secure = a ? a->states().get<core::secure::area::SecureState>() : nullptr) secure->lock_now();
        };
    });
    core::ctx::set_core_host(std::move(env));
}

namespace {

// This application's environment object when it is the installed one.
std::shared_ptr<link::AppEnvironment> installed_env_of(const App& app) {
    auto env = std::dynamic_pointer_cast<link::AppEnvironment>(core::ctx::core_host());
    if (!env || env->env_as_any().get() != static_cast<const void*>(&app)) return nullptr;
    return env;
}

// The application of the installed environment, for the process-wide probes.
std::shared_ptr<App> installed_app() {
    auto env = std::dynamic_pointer_cast<link::AppEnvironment>(core::ctx::core_host());
    return env ? std::static_pointer_cast<App>(env->env_as_any()) : nullptr;
}

}  // namespace

// The start-up sweep of leftover audio restore journals; joined when the application's states go.
struct AudioRestoreSweep {
    explicit AudioRestoreSweep(NamedThread t) : thread(std::move(t)) {}
    ~AudioRestoreSweep() {
        if (thread.joinable()) thread.join();
    }
    NamedThread thread;
};

void link_services_stop(App& app) {
    // The keys first: a publish step waiting on a key load is let go at once.
    if (auto keys = app.states().get<link::DeviceIdentityKeys>()) keys->stop();
    if (auto run = app.states().get<LinkServicesRun>()) {
        core::link::caps_registry::caps_publisher_stop(std::exchange(run->caps_publisher, 0));
    }
    if (auto env = installed_env_of(app)) {
        env->withdraw();
        core::ctx::withdraw_core_host(env.get());
    }
    link::emergency::emergency_watcher_stop();
    link::media::scenes::scenes_stop();
}

void link_services_start(const std::shared_ptr<App>& app_handle, std::shared_ptr<platform::Volumes> volumes) {
    App& app = *app_handle;
    core_host_install(app_handle);
    // This machine's kernel, architecture, session and display adapters for the platform record.
    auto system = std::make_shared<platform::LinuxSystemInfo>();
    core::link::caps_registry::set_system_info(system);
    // This device's capability probes: the core's first, then the application's.
    static std::once_flag probes_once;
    std::call_once(probes_once, [system] {
        namespace cr = core::link::caps_registry;
        auto state = core::link::session::session_registry();
        cr::caps_registry_init(*state);
        link::caps::AppProbeEnv env;
        env.desktop = std::make_shared<platform::LinuxDesktopProbe>();
        env.system = system;
        env.screen = platform::screen::linux_screen_system();
        // The probes live in the process-wide registry, past any one application: they read the view
        // report of the application installed at the time.
        env.view_cap = []() -> std::optional<cr::Cap> {
            auto a = installed_app();
            auto slot = a ? a->states().get<ViewDecodeSlot>() : nullptr;
            auto text = slot ? slot->get() : std::nullopt;
            if (!text) return std::nullopt;
            auto cap = cr::cap_from_text(*text);
            return cap ? std::optional<cr::Cap>(std::move(*cap)) : std::nullopt;
        };
        // Input and clipboard read the KVM settings of the application installed at the time.
        env.kvm_settings = [] { return kvm::kvm_caps_settings_view(installed_app().get()); };
        link::caps::caps_register_app_probes(*state, std::move(env));
    });
    // The page's own ask (it asks at most every 300 ms a track): past the entry's spacing, which other
    // triggers share; the track's floor keeps a request that comes too early for when it may go.
    app.feature_hooks().view_request_keyframe = [](std::int64_t device, const std::optional<std::string>& monitor) {
        link::media::view::view_request_keyframe_for(device, monitor, true);
    };
    app.feature_hooks().publish_local_caps = [] {
        core::link::caps_registry::caps_request_publish(
            core::link::caps_registry::RecheckRequest{nullptr, std::nullopt, false});
    };
    // A sign-in: this device's record goes out now rather than after the wait for credentials, its
    // identity key is loaded and the LAN road takes it up again.
    std::weak_ptr<link::DeviceIdentityKeys> keys = identity_keys(app);
    std::weak_ptr<App> weak_app = app_handle;
    app.feature_hooks().service_access_changed = [keys, weak_app] {
        auto a = weak_app.lock();
        auto k = keys.lock();
        if (auto id = a ? sync_device_of(*a) : std::nullopt; id && k) k->warm(*id);
        // Signed out, the device's credentials alone do not bring the LAN road back: a sign-in does.
        if (a && auth_token::signed_out_marked(a->dirs().data))
            k_log.info("link lan: oturum kapalı, cihaz bilgileri yolu açmıyor");
        else
            core::link::start::link_lan_sign_in();
        core::link::caps_registry::caps_request_publish(core::link::caps_registry::RepublishRequest{true});
    };
    // The link registry with this device's capability probes and the channel services (input, clip,
    // audio, screen, cursor, mic) join here as they are built; the consent gate goes in front of them.
    static std::once_flag consent_once;  // wrapping twice would track every channel twice
    std::call_once(consent_once, [] {
        auto context = core::link::session::link_context();
        // Keyboard-and-mouse input and its clip channel: refused ("kvm_off") until the controller installs its acceptor.
        context->register_service(link::chan::input::input_channel_service());
        context->register_service(link::chan::input::clip_channel_service());
        // Link audio: refused ("not_in_build") until the controller is installed.
        context->register_service(link::audio::audio_channel_service());
        // Screen sending (kind 5) and its pointer stream (kind 8).
        context->register_service(
            link::media::screen::screen_channel_service(platform::screen::linux_screen_system(), std::nullopt));
        context->register_service(link::media::screen::cursor_channel_service());
        // The link microphone: a peer's microphone served here only after the grant and consent checks.
        context->register_service(link::mic::mic_channel_service());
        core::link::consent::consent_attach_session(*context);
    });
    // The failure hook, the file-channel delivery, then the core link start:
    core::link::session::link_set_fail_hook(link::caps::caps_failure_hook());
    // Video tracks the peers send reach their remote views.
    core::link::media_rx::link_set_remote_video_hook(link::media::view::view_track_hook());
    clipsync::remote_paste_install(app_handle);
    // The link data folder is the application's (the core's own choice is only for a core without one).
    if (auto folder = link::link_data_dir(app)) core::link::start::set_link_data_folder(*folder);
    core::link::start::link_core_start();
    // Sound settings a crashed earlier run left changed are put back, off the start-up path.
    if (auto folder = core::link::start::link_data_folder(); folder && !app.states().get<AudioRestoreSweep>()) {
        auto sweep = NamedThread::spawn("link-audio-sweep", [f = *folder] { link::audio::audio_journal_sweep_at_start(f); });
        if (sweep) app.states().manage(std::make_shared<AudioRestoreSweep>(std::move(*sweep)));
        // The controller of link audio: listening to peers, sharing this device's sound, ducking.
        link::audio::link_audio_start(app_handle, *folder);
        // The microphone sent to linked devices; its targets are reconciled by link audio's pass.
        link::mic::link_mic_start(app_handle, *folder);
    }
    // A tunnel's local listener serves only this user's programs.
    core::link::tunnel::tunnel_state()->set_owner_check(platform::tcp_peer_is_own_user);
    // A served stream reaches only a service of this user or of the system.
    core::link::tunnel::tunnel_state()->set_service_check(platform::tcp_service_is_own_or_system);
    // LAN direct: the service and discovery over Avahi, stopped at exit before the sessions end.
    // A start after a sign-out keeps the road off until the next sign-in.
    core::link::start::link_lan_start(platform::mdns_start,
                                      {.signed_out = auth_token::signed_out_at_start(app)});
    if (!app.exit_hooks().link_shutdown_all)
        app.exit_hooks().link_shutdown_all = [] {
            // The remote views first: a view still running when its session ends tells the page of
            // each channel it lost, and its tasks would tell an application already going away.
            namespace view = link::media::view;
            for (const auto device : view::view_list_devices())
                if (auto running = view::view_registry_get(device)) view::view_stop(*running, std::nullopt);
            core::link::start::link_lan_stop();
            core::link::connect::link_shutdown_all(core::link::connect::link_registry());
        };
    // The publisher runs on this application's runtime until the application stops.
    const std::uint64_t publisher = core::link::caps_registry::caps_publisher_start(app.runtime());
    app.states().manage(std::make_shared<LinkServicesRun>(LinkServicesRun{publisher}));
    app.exit_hooks().caps_publisher_stop = [publisher, keys] {
        if (auto k = keys.lock()) k->stop();  // a publish step waiting on a key load ends at once
        core::link::caps_registry::caps_publisher_stop(publisher);
    };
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
    // The phone companion: its state and its pass every 2 s.
    link::droid::droid_start(app_handle);
    // The scenes: scene 1 active, the hotkeys registered, capability changes waking their device tasks.
    link::media::scenes::scenes_start(app);
    // The keyboard-and-mouse controller's own emergency chord stops everything here too.
    app.listen("kvm:notice", [weak = std::weak_ptr<App>(app_handle)](const std::string& payload) {
        if (auto a = weak.lock()) link::emergency::emergency_on_kvm_notice(*a, payload);
    });
    // A peer whose capabilities changed is tried again by link audio and the microphone.
    app.listen("kvm:devices-changed", [](const std::string& payload) { link::audio::audio_on_caps_changed(payload); });
    core::link::session::link_on_hub_event(
        "LinkChannelRequest", std::make_shared<const core::link::session::HubHandler>(
                                  [](const core::link::session::HubIn& m) { core::link::consent::consent_on_channel_request(m); }));
}

}  // namespace velorn::app::startup
