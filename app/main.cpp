// Process entry: wires the concrete pieces and runs the desktop shell.

#include <algorithm>
#include <cstdio>
#include <thread>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/lib/app_dirs.hpp"
#include "app/src/lib/app_assets.hpp"
#include "app/src/link/app_env.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/ctx/runtime.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "shell/include/gtk_shell.hpp"

using namespace velorn;

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool hidden = !args.empty() && std::find(args.begin(), args.end(), "--hidden") != args.end();

    platform::XdgFolders folders;
    const app::lib::AppDirs dirs = app::lib::AppDirs::resolve(folders);
    log::init({.file = dirs.logs / "velorn.log"});

    std::string error;
    auto runtime = core::ctx::Runtime::start(
        {.thread_name = "velorn-rt", .workers = std::max(2u, std::thread::hardware_concurrency())}, &error);
    if (!runtime) fatal("failed to spawn thread: " + error);
    core::ctx::set_core_runtime(runtime->handle());

    auto shell = shell::GtkShell::create(&argc, &argv);
    if (!shell) {
        std::fprintf(stderr,
                     "[velorn] ekran açılamadı: DISPLAY ya da WAYLAND_DISPLAY gerekli "
                     "(ekransız bir makinede: xvfb-run -a velorn)\n");
        return 1;
    }
    auto env = std::make_shared<app::link::AppEnvironment>(dirs, nullptr);
    env->set_emitter([&shell = *shell](std::string_view event, const nlohmann::json& payload) {
        shell.emit(shell::EventTarget::all(), std::string(event), app::lib::json_text(payload));
    });
    core::ctx::set_core_host(env);

    shell->register_scheme(app::lib::k_app_scheme, app::lib::serve_app_asset);
    shell->open_window({.label = "main",
                        .title = "Velorn Omnidesk",
                        .url = app::lib::app_url("index.html"),
                        .width = 1280,
                        .height = 800,
                        .min_width = 360,
                        .min_height = 600,
                        .visible = !hidden});
    log::Target{"app_lib"}.info("app: başladı, veri klasörü {}", dirs.data.string());
    const int code = shell->run();
    shell.reset();
    runtime.reset();
    log::flush();
    return code;
}
