// Process entry: the audio guard mode, or the application. Wires the concrete pieces and runs the
// desktop shell.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/lib/app_assets.hpp"
#include "app/src/lib/app_dirs.hpp"
#include "app/src/lib/command_catalog.hpp"
#include "app/src/lib/content_policy.hpp"
#include "app/src/lib/exit_marker.hpp"
#include "app/src/lib/install_kind.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/lib/product.hpp"
#include "app/src/startup/startup.hpp"
#include "app/src/ext/hw/hw_state.hpp"
#include "app/src/link/automation_timings.hpp"
#include "app/src/link/audio/guard_launch.hpp"
#include "app/src/link/media/audio/guard.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/webproxy/web_proxy.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/base/thread_priority.hpp"
#include "core/src/ctx/app_runtimes.hpp"
#include "core/src/link/connect/connect_env.hpp"
#include "core/src/link/connect/connect_timings_default.hpp"
#include "core/src/link/connect/live/bulk_host.hpp"
#include "core/src/link/connect/live/session_start.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/rtc/engine.hpp"
#include "core/src/share/live/host_service_live.hpp"
#include "core/src/share/live/view/service_live.hpp"
#include "platform/include/bound_at_load.hpp"
#include "platform/include/child_start.hpp"
#include "platform/include/free_memory.hpp"
#include "platform/include/realtime_kit.hpp"
#include "platform/linux/egl_drawing.hpp"
#include "platform/linux/x11_display_open.hpp"
#include "platform/linux/udisks2_volumes.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "shell/include/global_shortcuts.hpp"
#include "shell/include/gtk_shell.hpp"
#include "shell/include/single_instance.hpp"

using namespace velorn;

namespace {

// How long an X display may take to answer a new connection before the start gives up on it.
constexpr std::chrono::seconds k_display_answer_limit{10};

std::string self_exe(const char* argv0) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(argv0) : p.string();
}

// Starts this executable again with the same arguments and standard streams (after the instance lock
// is released); the new instance is left to run on when this one exits.
void start_again(const std::string& exe, const std::vector<std::string>& args) {
    platform::ChildStart start{.exe = exe, .args = {args.begin() + (args.empty() ? 0 : 1), args.end()}};
    start.streams = {platform::ChildStream::ours(), platform::ChildStream::ours(), platform::ChildStream::ours()};
    if (!platform::start_child(start)) std::fprintf(stderr, "[velorn] yeniden başlatılamadı: %s\n", exe.c_str());
}

// The shorter link waits an end-to-end test asks for; read only under `--automation`.
app::link::AutomationTimings automation_timings(bool automation) {
    const char* text = automation ? std::getenv(app::link::k_automation_timings_env) : nullptr;
    if (text == nullptr) return {};
    auto parsed = app::link::parse_automation_timings(text);
    if (!parsed) {
        std::fprintf(stderr, "[velorn] %s yok sayıldı: %s\n", app::link::k_automation_timings_env, text);
        return {};
    }
    return *parsed;
}

// The commands that answer as a quick call: the app's own pages may call them without a request.
std::vector<std::string> answered_at_once() {
    std::vector<std::string> out;
    for (const auto& entry : velorn::app::lib::command_catalog()) {
        if (entry.mode == velorn::app::lib::CatalogMode::Sync) out.emplace_back(entry.name);
    }
    // An extension frame's every call is one ext_call of the shell page, answered later but whole and
    // small: a request of the IPC scheme costs it about four times the call itself.
    out.emplace_back("ext_call");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    platform::keep_large_blocks_mapped();
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() >= 2 && args[1] == "--link-audio-guard") {
        return app::link::media::audio::audio_guard_main({args.begin() + 2, args.end()});
    }
    // Started again, once, with every library call bound at load: a call bound on its first use would
    // leave the vector registers of the thread making it (a key just copied among them) on its stack.
    platform::start_bound_at_load(argv);

    platform::XdgFolders folders;
    const app::lib::AppDirs dirs = app::lib::AppDirs::resolve(folders);
    // Start at login of a program's background part: started and recorded, then this process ends.
    if (args.size() == 3 && args[1] == "--program-part") return app::programs::ui::bg_login_start(dirs.data / "programs", args[2]);
    if (const auto waited = app::lib::wait_for_previous_instance(dirs.runtime, SystemClock::instance());
        waited.waited) {
        std::fprintf(stderr, "%s\n", waited.line().c_str());
    }

    char cwd[4096] = {};
    const bool have_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    auto claim = shell::SingleInstance::claim(dirs.runtime.string(), {args, have_cwd ? cwd : ""});
    if (!claim) {
        std::fprintf(stderr, "[velorn] tek örnek denetimi başarısız: %s\n", claim.error().c_str());
        return 1;
    }
    if (claim->handed_over) return 0;

    log::init({.file = dirs.logs / "velorn.log"});
    // The first connection to the X display (the drawing probe's, then GTK's) has no time limit: a
    // display that accepts it and never answers would hold the start for ever.
    if (const char* x_display = std::getenv("DISPLAY"); x_display != nullptr && *x_display != '\0' &&
        platform::x11_display_answer(nullptr, k_display_answer_limit) == platform::DisplayAnswer::silent) {
        log::Target{"app_lib"}.warn("app: ekran {} {} saniyede yanıt vermedi", x_display,
                                    k_display_answer_limit.count());
        log::flush();
        std::fprintf(stderr, "[velorn] ekran yanıt vermiyor: DISPLAY=%s %lld saniyede bağlantıyı kurmadı\n",
                     x_display, static_cast<long long>(k_display_answer_limit.count()));
        return 1;
    }
    velorn::set_thread_nice_broker(&platform::realtime_kit_nice_broker);
    std::string error;
    auto runtimes = core::ctx::start_app_runtimes(&error);
    if (!runtimes) fatal("failed to spawn thread: " + error);
    boost::asio::post(runtimes->kvm->handle().io(), [] { (void)velorn::prefer_current_thread(); });

    // The WebRTC engine of every link session; loopback candidates only against a service named on
    // the command line's environment (a local stand-in), and there VELORN_RTC_NETWORKS=loopback keeps
    // to loopback alone (a test host whose only other address is not a private one).
    const bool local_service = std::getenv("VELORN_SERVICE_URL") != nullptr;
    const char* rtc_networks = std::getenv("VELORN_RTC_NETWORKS");
    auto networks = core::link::rtc::Networks::WithoutLoopback;
    if (local_service) {
        networks = rtc_networks != nullptr && std::string_view(rtc_networks) == "loopback"
                       ? core::link::rtc::Networks::LoopbackOnly
                       : core::link::rtc::Networks::WithLoopback;
    }
    const char* rtc_log = std::getenv("VELORN_RTC_LOG");
    auto rtc_engine = core::link::rtc::Engine::start(
        {networks, runtimes->app->handle(),
         core::link::rtc::stack_log_named(rtc_log != nullptr ? std::optional<std::string_view>(rtc_log)
                                                             : std::nullopt)});
    // WebDriver may drive this process only when asked for on the command line (end-to-end tests).
    const bool automation = std::find(args.begin(), args.end(), "--automation") != args.end();
    const auto timings = automation_timings(automation);
    // The guard of the sound restore journals is this executable; a test may name another one.
    const char* guard_exe = automation ? std::getenv(app::link::audio::k_guard_exe_env) : nullptr;
    app::link::audio::audio_guard_set_executable(std::filesystem::path(
        guard_exe != nullptr && *guard_exe != '\0' ? std::string(guard_exe) : self_exe(argv[0])));
    if (const char* ports = automation ? std::getenv(app::ext::k_automation_serial_env) : nullptr) {
        std::vector<std::string> paths;
        for (std::string_view rest = ports; !rest.empty();) {
            const auto colon = rest.find(':');
            if (const auto path = rest.substr(0, colon); !path.empty()) paths.emplace_back(path);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        app::ext::hw_set_automation_serial_ports(std::move(paths));
    }
    if (timings.accept_wait) {
        core::link::connect::ConnectTimings connect_timings;
        connect_timings.accept_wait = *timings.accept_wait;
        core::link::connect::set_default_connect_timings(connect_timings);
    }
    if (rtc_engine) {
        core::link::connect::StarterOptions starter;
        starter.engine = rtc_engine->get();
        starter.service_relay = true;
        if (timings.silence) starter.timings.silence = *timings.silence;
        if (timings.tick) starter.timings.tick = *timings.tick;
        core::link::connect::set_default_session_starter(core::link::connect::session_starter(std::move(starter)));
        // Sessions on a host pair move their bulk traffic to a LAN bulk line (loopback pairs count
        // only against a local stand-in).
        core::link::bulk::bulk_set_host(core::link::connect::bulk_line_host(
            [] { return std::vector<std::shared_ptr<core::link::connect::SessionRegistry>>{core::link::connect::link_registry()}; },
            local_service));
        // Service sharing answers its viewers with peer connections of the same engine.
        core::share::set_host_service_factory([engine = rtc_engine->get()](core::share::HostHooks hooks) {
            return core::share::p2p_live_host_service(*engine, std::move(hooks));
        });
        core::share::set_view_service_factory([engine = rtc_engine->get()](core::share::ViewHooks hooks) {
            return core::share::p2p_live_view_service(*engine, std::move(hooks));
        });
    } else {
        log::Target{"app_lib"}.warn("app: WebRTC başlatılamadı: {}", rtc_engine.error().text());
    }

    // Every web context connects through it: what pages reach over the network is decided there.
    auto web_proxy = app::webproxy::WebProxy::start({.runtime = runtimes->app->handle(), .resolve = {}});
    if (!web_proxy) fatal(web_proxy.error().text());

    app::startup::StartupOptions startup;
    startup.web_roads = (*web_proxy)->roads();
    startup.args = args;
    startup.dirs = dirs;
    startup.folders = &folders;
    startup.runtime = runtimes->app->handle();
    startup.kvm_runtime = runtimes->kvm->handle();
    startup.redis_runtime = runtimes->redis->handle();
    // An AppImage's own executable lives in a mount that ends with this process: starting it again (a
    // restart after an update, start at login, a deep link) goes through the image, which may be new.
    startup.exec_path = app::lib::appimage_path().empty() ? self_exe(argv[0]) : app::lib::appimage_path();
    startup.volumes = std::make_shared<platform::Udisks2Volumes>();

    // VELORN_GL_DRAWING=hardware or software overrides what EGL reports.
    const char* drawing = std::getenv("VELORN_GL_DRAWING");
    const bool software_gl = drawing && *drawing ? std::string_view(drawing) == "software"
                                                 : platform::x11_gl_drawing() == platform::GlDrawing::software;
    if (software_gl) log::Target{"app_lib"}.info("app: OpenGL yazılımla çiziyor: web görünümleri onsuz çizer");
    auto shell = shell::GtkShell::create(&argc, &argv,
                                         {.app_id = app::lib::k_bundle_id,
                                          .app_name = std::string(app::lib::k_product_name),
                                          .icon_name = "",
                                          .content_security_policy = app::lib::content_security_policy,
                                          .csp_schemes = {"velorn-app"},
                                          .streamed_body_schemes = {"vlprog"},
                                          .fs_scope = nullptr,
                                          .automation = automation,
                                          .automation_name = "velorn",
                                          .automation_version = std::string(app::lib::k_product_version),
                                          .software_gl = software_gl,
                                          .message_commands = answered_at_once(),
                                          .message_origins = {app::lib::k_app_origin}});
    if (!shell) {
        std::fprintf(stderr,
                     "[velorn] ekran açılamadı: DISPLAY ya da WAYLAND_DISPLAY gerekli "
                     "(ekransız bir makinede: xvfb-run -a velorn)\n");
        return 1;
    }
    // Scene hotkeys: keybinder's grabs on the GTK thread; it lives until the process ends.
    auto global_shortcuts = shell::keybinder_global_shortcuts(*shell);
    startup.global_shortcuts = global_shortcuts.get();
    auto application = app::startup::Application::build(*shell, startup);
    shell->set_fs_scope(&application->fs_scope());
    claim->primary->start(
        [&application](shell::Launch launch) { application->on_second_instance(std::move(launch)); });

    const bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
    if (auto opened = shell->open_window(app::lib::main_window_spec(!hidden)); !opened) {
        fatal("ana pencere açılamadı: " + opened.error());
    }
    shell->post([&application] {
        if (auto set_up = application->setup(); !set_up) fatal("setup: " + set_up.error().text());
    });
    log::Target{"app_lib"}.info("app: başladı, veri klasörü {}", dirs.data.string());
    if (automation) log::Target{"app_lib"}.warn("app: otomasyon açık (--automation): WebDriver bu süreci sürebilir");
    log::flush();
    const int code = shell->run();

    // The application stops before anything it holds goes. An exit step that still runs on its own
    // thread, or a command whose continuation may still reach the application, makes tearing down
    // unsafe: the process then ends at once.
    if (application->run_events().exit_incomplete() || !application->stop()) {
        // The store files reach the disk first: the teardown that would save them does not run. A
        // restart still happens: the new instance waits for this process, named by a fresh exit
        // marker, to be gone.
        application->app().stores().flush();
        log::flush();
        std::fflush(nullptr);
        if (shell->restart_requested()) {
            app::lib::write_exit_marker(dirs.runtime, SystemClock::instance());
            start_again(startup.exec_path, args);
        }
        std::_Exit(code);
    }
    const bool restart = shell->restart_requested();
    const std::string exe = startup.exec_path;
    claim->primary.reset();  // releases the instance lock before a new instance starts
    application.reset();
    shell.reset();
    web_proxy->reset();  // its connections before the runtime they run on
    if (rtc_engine) (*rtc_engine)->stop();
    runtimes.reset();  // the others before the application's; their sessions were shut down with the application
    log::Target{"app_lib"}.info("app: kapandı, çıkış kodu {}", code);
    log::flush();
    if (restart) start_again(exe, args);
    return code;
}
