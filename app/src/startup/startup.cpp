#include "app/src/startup/startup.hpp"

#include <thread>

#include "app/src/agent/jobs/commands.hpp"
#include "app/src/agent/jobs/slots.hpp"
#include "app/src/agent/jobs/staging_budget.hpp"
#include "app/src/auth_token/session_refused.hpp"
#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/confirm/broker.hpp"
#include "app/src/confirm/broker_state.hpp"
#include "app/src/crash/start.hpp"
#include "app/src/ext/background/manager.hpp"
#include "app/src/ext/bridge/content.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/bridge/navguard.hpp"
#include "app/src/ext/devices/device_perms.hpp"
#include "app/src/ext/hw/hw_state.hpp"
#include "app/src/ext/mod/commands.hpp"
#include "app/src/ext/realtime/hub/conn.hpp"
#include "app/src/git/setup.hpp"
#include "app/src/lib/app_assets.hpp"
#include "app/src/pdfview/pdfview.hpp"
#include "app/src/startup/commands.hpp"
#include "app/src/lib/content_policy.hpp"
#include "app/src/lib/deep_link_log.hpp"
#include "app/src/startup/dispatcher_commands.hpp"
#include "app/src/pathguard/download_restore.hpp"
#include "app/src/lib/install_kind.hpp"
#include "app/src/startup/link_services.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/lib/product.hpp"
#include "app/src/programs/ui/program_exit.hpp"
#include "app/src/startup/run_events.hpp"
#include "app/src/lib/service_address.hpp"
#include "app/src/lib/tray_menu.hpp"
#include "app/src/startup/window_navigation.hpp"
#include "app/src/link/media/scenes/windows.hpp"
#include "app/src/link/media/view/frame_channel.hpp"
#include "app/src/link/indicator/window.hpp"
#include "app/src/share/exit.hpp"
#include "app/src/share/host_state.hpp"
#include "app/src/share/view_state.hpp"
#include "app/src/webproxy/roads.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/programs/bridge/bridge_app.hpp"
#include "app/src/programs/login/login_flow.hpp"
#include "app/src/programs/remote/devices.hpp"
#include "app/src/programs/remote/local.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/process_tables.hpp"
#include "app/src/programs/ui/program_view.hpp"
#include "app/src/programs/ui/vlprog_proxy.hpp"
#include "app/src/programs/ui/webdata_prune.hpp"
#include "app/src/redis/commands.hpp"
#include "app/src/redis/sessions.hpp"
#include "app/src/secure/secrets/secrets_start.hpp"
#include "app/src/secure/secrets/secrets_state.hpp"
#include "app/src/secure/area/setup.hpp"
#include "app/src/secure/vault/records.hpp"
#include "app/src/self_update/appimage_install.hpp"
#include "app/src/self_update/pending_update.hpp"
#include "app/src/self_update/self_update_state.hpp"
#include "app/src/kvm/controller_start.hpp"
#include "app/src/kvm/input_wiring.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/ssh/ssh_setup.hpp"
#include "app/src/sync/setup.hpp"
#include "app/src/transfer/common/transfer_events.hpp"
#include "app/src/transfer/common/transfer_services.hpp"
#include "app/src/voice/commands.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/private_dir.hpp"
#include "core/src/grants/start.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/db/db_state.hpp"
#include "core/src/secure/vault/vault_state.hpp"
#include "platform/include/fault_catcher.hpp"

namespace velorn::app::startup {

using lib::App;
using lib::AppDirs;
using lib::Dispatcher;
using lib::ShellServices;
using lib::appimage_path;
using lib::configure_service_address;
using lib::install_kind;
using lib::install_kind_updates;
using lib::k_bundle_id;
using lib::k_deep_link_scheme;
using lib::k_main_label;
using lib::k_product_name;
using lib::k_product_version;
using lib::serve_app_asset;
using lib::show_main_window;

namespace {

constexpr log::Target k_log{"app_lib"};
constexpr std::array<const char*, 4> k_store_files{"auth.json", "settings.json", "modules.json",
                                                   "downloads.json"};

#ifndef VELORN_UPDATE_PUBKEY
#define VELORN_UPDATE_PUBKEY ""
#endif

// The update endpoint on the service's API host and the key update packages are signed with; both are
// deployment settings (the service address, and VELORN_UPDATE_PUBKEY for a run).
self_update::UpdaterConfig updater_config(const AppDirs& dirs) {
    self_update::UpdaterConfig c;
    c.download_dir = dirs.cache / "update";
    c.endpoint = core::net::service_address().base_url + "/updates/latest.json";
    const char* key = std::getenv("VELORN_UPDATE_PUBKEY");
    c.public_key = key && *key ? key : VELORN_UPDATE_PUBKEY;
    c.running_version = std::string(k_product_version);
    c.platform_key = "linux-" + platform::os_facts().arch;
    return c;
}

}  // namespace

Application::Application(shell::ShellHost& shell, StartupOptions options)
    : m_shell(shell), m_options(std::move(options)) {}

Application::~Application() { stop(); }

bool Application::stop() {
    if (!m_app) return true;
    if (m_stopped) return *m_stopped;
    // No command starts from here on; those under way end with the steps below and are waited for.
    m_app->command_places()->refuse_commands();
    // The KVM controller's thread calls into the application's parts on its ticks: it ends first.
    kvm::kvm_controller_stop(*m_app);
    // Program background threads use the application: they end before it goes.
    if (auto tables = m_app->states().get<programs::ui::ProgramProcesses>()) tables->close_supervisors();
    // So do the extensions' background hosts, realtime connections, device readers and Bluetooth LE signals.
    ext::ext_bg_stop_all(*m_app);
    ext::realtime_stop_all(*m_app);
    ext::hw_stop_all(*m_app);
    // Shares and views end while the WebRTC engine still runs: a viewer's candidate or a connection's
    // change that comes later, and the share commands under way, reach nothing of the application.
    share::share_exit(*m_app);
    // Questions to the user: none shows from now on, and none reaches the application once it is gone
    // (a time-out on the runtime, a dialog posted to the GTK thread that runs as the shell goes).
    confirm::confirm_exit(*m_app);
    // Uploads and downloads under way run on until the runtime ends: their events no longer reach the
    // application nor the shell, which go before it.
    transfer::common::transfer_exit(*m_app);
    link_services_stop(*m_app);
    // A Redis request waiting for a server that does not answer holds its command for a minute: the
    // sessions close now, and their requests fail "redis_closed" as they did when the application went.
    if (auto redis = m_app->states().get<redis::RedisState>()) redis->close_all();
    // The assistant's jobs that wait for a slot never start; the running ones end before what they use.
    // The exit's step has waited for them already: a job blocked on a dead network does not hold
    // the stop past one more step's time.
    if (auto jobs = m_app->states().get<agent::jobs::JobSlots>(); jobs && !jobs->close_within(RunEvents::k_step_limit))
        k_log.warn("durdurma: asistan işleri {} ms içinde bitmedi, beklenmeden devam ediliyor",
                   std::chrono::milliseconds(RunEvents::k_step_limit).count());
    // Work still posted to the GTK thread goes unrun: a command waiting for it ends, and no window
    // opens once the stop began.
    m_app->close_main_thread();
    const bool ended = m_app->command_places()->commands_ended(RunEvents::k_step_limit);
    if (!ended) {
        std::string names;
        for (const auto& name : m_app->command_places()->under_way()) names += (names.empty() ? "" : ", ") + name;
        k_log.warn("durdurma: komutlar ({}) {} ms içinde bitmedi, beklenmeden devam ediliyor", names,
                   std::chrono::milliseconds(RunEvents::k_step_limit).count());
    }
    if (auto secrets = m_app->states().get<secure::secrets::SecretsState>()) secrets->stop();
    m_stopped = ended;
    return ended;
}

std::unique_ptr<Application> Application::build(shell::ShellHost& shell, StartupOptions options) {
    // The user's alone before anything is written there (settings, extension data, the sync index,
    // cached packages, logs); a folder an earlier version left open is narrowed.
    for (const auto& folder : {options.dirs.data, options.dirs.config, options.dirs.cache, options.dirs.logs})
        core::fs::make_private_dir(folder);
    // Before any feature: they read the service's address as they are made.
    configure_service_address(options.dirs.data, options.service_url);
    auth_token::tell_page_of_session_refusals();
    std::unique_ptr<Application> a(new Application(shell, std::move(options)));
    a->register_with_shell();
    return a;
}

void Application::register_with_shell() {
    const auto& o = m_options;
    // Start at login starts this executable with "--hidden".
    m_autostart = std::make_unique<shell::Autostart>(
        (o.folders->config_home().value_or(o.dirs.config.parent_path()) / "autostart").string(),
        std::string(k_bundle_id), std::string(k_product_name), o.exec_path,
        std::vector<std::string>{"--hidden"});
    // Self-update takes part unless this copy is updated by its package system or store; the download and
    // install join through the pending-update slot.
    m_deep_links =
        std::make_unique<shell::DeepLinks>(std::vector<std::string>{std::string(k_deep_link_scheme)});
    m_deep_links->set_current(m_deep_links->urls_of_launch(o.args));
    m_stores = std::make_unique<shell::StoreFiles>(
        o.dirs.data.string(), [](const std::string& path, const std::string& bytes) -> shell::ShellResult<> {
            auto written = core::fs::core_write_file_atomic(path, bytes);
            if (!written) return std::unexpected(written.error().text());
            return {};
        });

    ShellServices services;
    services.windows = &m_shell.windows();
    services.events = &m_shell.events();
    services.main_thread = &m_shell.main_thread();
    services.control = &m_shell.control();
    services.tray = &m_shell.tray();
    services.notifier = &m_shell.notifier();
    services.dialogs = &m_shell.dialogs();
    services.opener = &m_shell.opener();
    services.fs_scope = &m_fs_scope;
    services.autostart = m_autostart.get();
    services.stores = m_stores.get();
    services.deep_links = m_deep_links.get();
    services.global_shortcuts = o.global_shortcuts;
    m_app = std::make_shared<App>(App::Options{.dirs = o.dirs,
                                               .args = o.args,
                                               .shell = services,
                                               .runtime = o.runtime,
                                               .kvm_runtime = o.kvm_runtime,
                                               .redis_runtime = o.redis_runtime,
                                               .clock = o.clock,
                                               .folders = o.folders});
    // Before the first window: every page of the shell's own context connects through the proxy.
    if (o.web_roads) {
        m_app->states().manage(std::make_shared<webproxy::WebRoads>(*o.web_roads));
        m_shell.set_network_road(webproxy::own_context_road(*o.web_roads, core::net::service_address()));
    }
    register_all_commands(m_table);
    m_dispatcher = std::make_unique<Dispatcher>(*m_app, m_table);
    m_guard = std::make_unique<ipc_guard::IpcGuard>(*m_dispatcher);
    m_run_events = std::make_unique<RunEvents>(*m_app);

    // Program user interfaces answer from a task of their own.
    m_shell.register_scheme("vlprog", programs::ui::vlprog_handler(m_app));
    shell::WebViewHooks hooks;
    hooks.navigation = [weak = std::weak_ptr<App>(m_app)](const std::string& label, const std::string& url) {
        return window_navigation(weak, label, url);
    };
    hooks.web_process_ended = [](const std::string& label, shell::WebViewHooks::WebProcessEnd reason, bool reloaded) {
        if (reloaded) {
            k_log.error("pencere: web süreci sona erdi (pencere {}, neden {}); sayfa yeniden yükleniyor", label,
                        shell::web_process_end_text(reason));
        } else {
            k_log.error("pencere: web süreci sona erdi (pencere {}, neden {}); sayfa yeniden yüklenmiyor", label,
                        shell::web_process_end_text(reason));
        }
    };
    // Extension frames end when their window loads another page; a main frame that reached an
    // extension, program or PDF viewer address is taken back.
    hooks.page_load_started = [weak = std::weak_ptr<App>(m_app)](const std::string& label, const std::string& url) {
        if (auto app = weak.lock()) {
            if (label == lib::k_main_label) {
                voice::voice_page_loaded(*app);
                share::share_page_loaded(*app);
            }
            if (ext::navguard_guarded(label)) {
                ext::navguard_page_load_started(*app, label, url);
            } else {
                ext::ext_frames_window_gone(*app, label);
            }
        }
    };
    hooks.page_load = [weak = std::weak_ptr<App>(m_app)](const std::string& label, const std::string& url) {
        if (auto app = weak.lock()) ext::navguard_take_back(*app, label, url);
    };
    // The guard is armed with the web view: the shell connects its hooks as it makes it.
    hooks.ready = [](const std::string& label) {
        if (ext::navguard_guarded(label)) ext::navguard_window_set(label, true);
    };
    // Camera, microphone, screen capture and location of extension frames.
    hooks.permission = [weak = std::weak_ptr<App>(m_app)](const std::string& label,
                                                          shell::WebViewHooks::Permission kind) {
        auto app = weak.lock();
        if (!app) return shell::WebViewHooks::Decision::Deny;
        return ext::devices_on_permission_request(*app, label, kind);
    };
    m_shell.set_webview_hooks(std::move(hooks));
    m_shell.set_invoke_handler(m_guard.get());
    m_shell.register_scheme("velorn-ext", ext::ext_protocol_handler(m_app));
    m_shell.register_scheme("vlpdf", pdfview::pdfview_scheme_handler());
    m_shell.register_scheme("velorn-app", shell::answer_now(serve_app_asset));
    // Remote views stream their frames to the page that opened the channel.
    m_shell.register_scheme(std::string(link::media::view::k_frames_scheme), link::media::view::frame_scheme_handler());
    RunEvents* run_events = m_run_events.get();
    m_shell.add_window_event_handler([run_events](const std::string& label, shell::WindowEvent& e) {
        run_events->on_window_event(label, e);
    });
    m_shell.add_window_event_handler([weak = std::weak_ptr<App>(m_app)](const std::string& label, shell::WindowEvent& e) {
        if (e.kind != shell::WindowEvent::Kind::Destroyed) return;
        if (label.starts_with("scene-")) link::media::scenes::scene_window_destroyed(label);
        link::media::view::frame_channels_drop_window(label);
        if (ext::navguard_guarded(label)) ext::navguard_window_set(label, false);
        if (auto app = weak.lock()) ext::ext_frames_window_gone(*app, label);
    });
    m_shell.set_run_event_handler([run_events](const shell::RunEvent& e) { run_events->on_run_event(e); });
}

void Application::on_second_instance(shell::Launch launch) {
    App* app = m_app.get();
    shell::DeepLinks* links = m_deep_links.get();
    app->main_thread().post([app, links, launch = std::move(launch)] {
        links->handle_launch(launch.args);
        show_main_window(*app);
    });
}

Result<> Application::setup() {
    if (std::exchange(m_set_up, true)) return {};
    App& app = *m_app;
    // Logging is up since main; it writes to standard output and the log folder, 5 MB at most.

    // Store files, saved 100 ms after a change.
    for (const char* name : k_store_files) {
        if (auto store = app.stores().open(name, std::chrono::milliseconds(100)); !store) {
            k_log.warn("depo açılamadı ({}): {}", name, store.error());
        }
    }
    // The crash monitor starts here, once the store files are open.
    crash::crash_monitor_start(app);

    for (const auto& a : app.args()) {
        if (a == "--hidden") {
            if (app.windows().has_window(k_main_label)) (void)app.windows().hide_window(k_main_label);
            break;
        }
    }
    VL_TRY(build_tray(app));

    std::error_code ec;
    std::filesystem::remove(app.dirs().data / "auth_token.keyring", ec);
    // The secret store's start-up thread ("secrets-start") warms the session token here.
    secure::secrets::secrets_start(app);

    // Managed states, first group: the confirmation broker; SSH and SFTP sessions, databases, Redis, voice
    // and sync join here as they are built; then uploads, downloads and the path guard.
    app.states().manage(std::make_shared<confirm::ConfirmBrokerState>());
    ssh::ssh_setup(app);
    auto db_state = std::make_shared<core::db::DbState>();
    app.states().manage(db_state);
    // A statement left running holds its pool thread, and the exit with it, until it ends by itself:
    // quitting stops it on its server and closes the sessions.
    app.exit_hooks().sql_sessions_end = [db_state] { core::db::db_close_all(*db_state); };
    redis::redis_setup(app);
    auto agent_jobs = std::make_shared<agent::jobs::JobSlots>();
    app.states().manage(agent_jobs);
    app.exit_hooks().agent_jobs_end = [agent_jobs] { agent_jobs->close(); };
    app.states().manage(std::make_shared<agent::jobs::StagingBudget>());
    agent::jobs::agent_staging_sweep(app);
    sync::sync_setup(app);
    git::git_setup(app);
    ext::ext_setup(app);
    kvm::kvm_init(app);
    auto guard = std::make_shared<pathguard::PathGuard>(pathguard::PathGuard::Options{
        .clock = &app.clock(),
        .scope = app.fs_scope(),
        .downloads = app.folders().downloads(),
        .home = app.folders().home(),
        .guard_file = app.dirs().data / "guard" / "download-dir.json",
    });
    app.states().manage(guard);
    restore_download_folder(app, *app.states().get<pathguard::PathGuard>());
    transfer::common::manage_transfer_states(app);
    // Second group: clipboard sync, extensions, vaults, the Secure Area, programs and git.
    clipsync::clipsync_setup(app);
    app.states().manage(std::make_shared<core::secure::vault::VaultState>());
    app.states().manage(std::make_shared<secure::vault::VaultRecords>(app.dirs().data / "vaults.json"));
    secure::area::secure_setup(app);
    if (install_kind_updates(install_kind())) {
        auto slot = std::make_shared<self_update::PendingUpdateSlot>();
        if (install_kind() == "appimage") {
            self_update::remove_stale_update_images(appimage_path());
            // The image this copy runs from: an update replaces that file only.
            const std::filesystem::path image = appimage_path();
            slot->set_installer([image, started_from = self_update::image_file_of(image)](
                                    const self_update::PendingUpdate& u) {
                return self_update::install_appimage(image, u.bytes, started_from);
            });
        }
        app.states().manage(std::move(slot));
    }
    app.states().manage(std::make_shared<self_update::SelfUpdateState>(install_kind(), updater_config(app.dirs())));
    app.states().manage(std::make_shared<ViewDecodeSlot>());
    // The git transport, the secure-uploads cleanup, the extension package folder and service sharing's
    // state join here.
    link_services_start(m_app, m_options.volumes);
    // The KVM controller with the input side (capture, hotkeys, desktop state, monitors, display watcher).
    if (m_options.kvm_input) kvm::kvm_input_start(app);
    // Program processes: the runner fills the tables, the exit drains them. Program background parts, the
    // web-data cleanup, program remote access, the sync folder and device id, and KVM join here.
    app.states().manage(std::make_shared<programs::ui::ProgramProcesses>());
    sync::sync_point_at_folder(app);
    if (auto tables = app.states().get<programs::ui::ProgramProcesses>()) {
        const auto programs = app.dirs().data / "programs";
        app.exit_hooks().program_ui_stop_all = [tables] { program_ui_stop_all(*tables); };
        app.exit_hooks().program_bg_on_exit = [tables, programs] { program_bg_on_exit(*tables, programs); };
    }
    // A program's sign-in request waiting for the user holds its call's pool thread, and the exit with
    // it, until its two minutes are up: quitting refuses it at once.
    app.exit_hooks().program_logins_end = [&app] { programs::login::login_end_all(app); };
    programs::bridge::program_bridge_install(app);
    // This device's identity for program processes, and the place of the remote consent record.
    app.runtime().blocking().post([weak = std::weak_ptr<App>(m_app)] {
        if (auto a = weak.lock()) {
            programs::remote::remote_local_path_ensure(*a);
            programs::remote::this_device_identity_refresh(*a);
        }
    });
    programs::ui::bg_startup_start(app);
    programs::ui::program_webdata_prune(app);
    // The main window's moves hide the program views the front end does not want seen.
    app.feature_hooks().visible_program_views = [&app] { return programs::ui::program_views(app).visible_ids(); };
    core_host_install(m_app);
    // The grants load here (the link start-up loaded them already; this call then changes nothing).
    core::grants::grants_load(app.dirs().data);
    wire_deep_links(app);
    if (m_options.register_deep_link_handler) {
        const auto apps = app.folders().data_home().value_or(app.dirs().data.parent_path()) / "applications";
        if (auto r = m_deep_links->register_handler(apps.string(), std::string(k_bundle_id),
                                                    std::string(k_product_name), m_options.exec_path, true);
            !r) {
            k_log.warn("deep-link: işleyici kaydedilemedi: {}", r.error());
        }
    }
    return {};
}

RunEvents& Application::run_events() { return *m_run_events; }

}  // namespace velorn::app::startup
