#pragma once
// The application's start-up: everything the process registers with the shell, in a fixed order, and
// the objects behind it. main builds it after the exit wait and the single-instance claim; the shell's
// loop then runs the setup hook once and delivers run and window events.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ipc_guard/ipc_guard.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_table.hpp"
#include "app/src/lib/dispatcher.hpp"
#include "app/src/startup/run_events.hpp"
#include "app/src/webproxy/web_proxy.hpp"
#include "core/src/base/error.hpp"
#include "platform/include/volumes.hpp"
#include "shell/include/autostart.hpp"
#include "shell/include/deep_links.hpp"
#include "shell/include/fs_scope.hpp"
#include "shell/include/shell_host.hpp"
#include "shell/include/single_instance.hpp"
#include "shell/include/store_files.hpp"

namespace velorn::app::startup {

struct StartupOptions {
    std::vector<std::string> args;  // the command line, program path first
    lib::AppDirs dirs;
    const platform::Folders* folders = nullptr;
    core::ctx::RuntimeHandle runtime;
    // One worker of its own for the KVM sessions' loops and sockets; none: they run on `runtime`.
    core::ctx::RuntimeHandle kvm_runtime;
    // One worker of its own for the Redis sessions' sockets and commands; none: they run on `runtime`.
    core::ctx::RuntimeHandle redis_runtime;
    const Clock* clock = nullptr;
    std::string exec_path;  // this executable, for the autostart and deep-link entries
    // Writes the deep-link desktop entry and makes it the user's handler of "velorn:" links.
    bool register_deep_link_handler = true;
    // The service's base URL for this run; none: VELORN_SERVICE_URL, the stored settings, the product's.
    std::optional<std::string> service_url;
    // The removable volumes the drive watcher offers to linked peers; none: no watcher runs.
    std::shared_ptr<platform::Volumes> volumes;
    // Starts the KVM controller with this computer's input capture, desktop state and monitors.
    bool kvm_input = true;
    // Key chords delivered whatever window has the focus (borrowed; outlives the application); none:
    // the desktop gives none.
    shell::GlobalShortcuts* global_shortcuts = nullptr;
    // The web proxy's roads (main.cpp starts the proxy before the shell's first window): the shell's
    // own context takes the public one, program views and share viewers the closed one. None: the
    // web contexts keep the system's settings (tests without a network).
    std::optional<webproxy::WebRoads> web_roads;
};

class Application {
  public:
    // Registers the application with the shell, in the start-up order. Runs on the GTK thread before
    // the loop; does not show anything yet.
    static std::unique_ptr<Application> build(shell::ShellHost& shell, StartupOptions options);
    // Stops first when stop() was not called.
    ~Application();

    // Ends the background work that reaches the application (the capability publisher) and withdraws
    // what the core holds of it; run while its runtime still runs, on the GTK thread. No command starts
    // from its beginning on; the commands under way are waited for, and the work still posted to the
    // GTK thread goes unrun. False when a command outlasted its wait: its continuation may still reach
    // the application, which must then not be destroyed. Later calls do nothing and return the same.
    bool stop();

    // The setup hook: run once when the loop is ready, before the first run event. An error ends
    // start-up.
    Result<> setup();

    // A second launch handed over its arguments (any thread): its deep link is reported and the main
    // window comes to the front.
    void on_second_instance(shell::Launch launch);

    lib::App& app() { return *m_app; }
    std::shared_ptr<lib::App> app_handle() { return m_app; }
    const lib::CommandTable& commands() const { return m_table; }
    shell::FsScope& fs_scope() { return m_fs_scope; }
    shell::InvokeHandler& invoke_handler() { return *m_guard; }
    RunEvents& run_events();
    shell::DeepLinks& deep_links() { return *m_deep_links; }

  private:
    Application(shell::ShellHost& shell, StartupOptions options);
    void register_with_shell();

    shell::ShellHost& m_shell;
    StartupOptions m_options;
    shell::FsScope m_fs_scope;
    std::unique_ptr<shell::Autostart> m_autostart;
    std::unique_ptr<shell::DeepLinks> m_deep_links;
    std::unique_ptr<shell::StoreFiles> m_stores;
    std::shared_ptr<lib::App> m_app;
    lib::CommandTable m_table;
    std::unique_ptr<lib::Dispatcher> m_dispatcher;
    std::unique_ptr<ipc_guard::IpcGuard> m_guard;
    std::unique_ptr<RunEvents> m_run_events;
    bool m_set_up = false;
    std::optional<bool> m_stopped;  // what stop() returned
};

}  // namespace velorn::app::startup
