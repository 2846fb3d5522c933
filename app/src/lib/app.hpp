#pragma once
// The application handle: what every command, hook and background service reaches the running
// application through. Built in main from the concrete shell and runtime, shared by the features and
// handed to the core inside the application's environment object. Lives until the process ends.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/lib/app_dirs.hpp"
#include "app/src/lib/command_places.hpp"
#include "app/src/lib/exit_hooks.hpp"
#include "app/src/lib/gated_main_thread.hpp"
#include "app/src/lib/state_registry.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/ctx/runtime.hpp"
#include "platform/include/folders.hpp"
#include "shell/include/app_loop.hpp"
#include "shell/include/autostart.hpp"
#include "shell/include/deep_links.hpp"
#include "shell/include/dialogs.hpp"
#include "shell/include/fs_scope.hpp"
#include "shell/include/global_shortcuts.hpp"
#include "shell/include/notifier.hpp"
#include "shell/include/opener.hpp"
#include "shell/include/store_files.hpp"
#include "shell/include/tray.hpp"
#include "shell/include/windows.hpp"

namespace velorn::app::lib {

// The shell's services, borrowed: main owns them and they outlive the application handle.
struct ShellServices {
    shell::Windows* windows = nullptr;
    shell::Events* events = nullptr;
    shell::MainThread* main_thread = nullptr;
    shell::AppControl* control = nullptr;
    shell::Tray* tray = nullptr;
    shell::Notifier* notifier = nullptr;
    shell::Dialogs* dialogs = nullptr;
    shell::Opener* opener = nullptr;
    shell::FsScope* fs_scope = nullptr;  // none: the front end has no file-system scope
    shell::Autostart* autostart = nullptr;
    shell::StoreFiles* stores = nullptr;
    shell::DeepLinks* deep_links = nullptr;
    shell::GlobalShortcuts* global_shortcuts = nullptr;  // none: the desktop gives no global shortcuts
};

class App {
  public:
    struct Options {
        AppDirs dirs;
        std::vector<std::string> args;  // the command line, program path first
        ShellServices shell;
        core::ctx::RuntimeHandle runtime;
        core::ctx::RuntimeHandle kvm_runtime;        // the KVM sessions' own; none: `runtime`
        core::ctx::RuntimeHandle redis_runtime;      // the Redis sessions' own; none: `runtime`
        const Clock* clock = nullptr;                // the real clock when none
        const platform::Folders* folders = nullptr;  // required
    };

    explicit App(Options options);

    const AppDirs& dirs() const { return m_options.dirs; }
    const std::vector<std::string>& args() const { return m_options.args; }
    const core::ctx::RuntimeHandle& runtime() const { return m_options.runtime; }
    const core::ctx::RuntimeHandle& kvm_runtime() const {
        return m_options.kvm_runtime.valid() ? m_options.kvm_runtime : m_options.runtime;
    }
    const core::ctx::RuntimeHandle& redis_runtime() const {
        return m_options.redis_runtime.valid() ? m_options.redis_runtime : m_options.runtime;
    }
    const Clock& clock() const { return *m_options.clock; }
    const platform::Folders& folders() const { return *m_options.folders; }
    StateRegistry& states() { return m_states; }
    ExitHooks& exit_hooks() { return m_exit_hooks; }
    FeatureHooks& feature_hooks() { return m_feature_hooks; }

    // The places of the commands under way; the exit refuses new ones and waits for these.
    const std::shared_ptr<CommandPlaces>& command_places() const { return m_command_places; }
    // Work posted to the GTK thread runs nothing from now on (the application stops). GTK thread.
    void close_main_thread();

    // The shell's services; a missing one is a wiring error that ends the process. The GTK thread's
    // is the shell's behind a gate of the application's (close_main_thread).
    shell::Windows& windows() const;
    shell::MainThread& main_thread() const;
    shell::AppControl& control() const;
    shell::Tray& tray() const;
    shell::Notifier& notifier() const;
    shell::Dialogs& dialogs() const;
    shell::Opener& opener() const;
    shell::Autostart& autostart() const;
    shell::StoreFiles& stores() const;
    shell::DeepLinks& deep_links() const;
    shell::FsScope* fs_scope() const { return m_options.shell.fs_scope; }
    shell::GlobalShortcuts* global_shortcuts() const { return m_options.shell.global_shortcuts; }

    // Emits an event to the windows `target` names and to the application's own listeners of that name.
    // Any thread; delivery failures are dropped.
    // The payload's members keep the order they were set in.
    void emit(const shell::EventTarget& target, std::string_view event, const nlohmann::ordered_json& payload);
    void emit_all(std::string_view event, const nlohmann::ordered_json& payload);
    // To the windows `target` names only, not to the application's own listeners.
    void emit_windows(const shell::EventTarget& target, std::string_view event, const nlohmann::ordered_json& payload);
    // As emit with the payload as JSON text, then `taken` (on the shell's thread or this one) once the
    // pages reached have run their handlers for it: a stream of events waits for it before the next.
    void emit_then(const shell::EventTarget& target, std::string_view event, const std::string& payload_json,
                   std::function<void()> taken);
    // Listens to an application event; the listener runs on the emitting thread with the payload as JSON.
    void listen(std::string event, std::function<void(const std::string& payload_json)> listener);
    // Delivers an event to the application's own listeners only (events that come from the shell).
    void notify_listeners(std::string_view event, const std::string& payload_json);

  private:
    Options m_options;
    StateRegistry m_states;
    ExitHooks m_exit_hooks;
    FeatureHooks m_feature_hooks;
    std::shared_ptr<CommandPlaces> m_command_places = std::make_shared<CommandPlaces>();
    std::unique_ptr<GatedMainThread> m_main_thread;  // none when the shell offers no event loop
    std::mutex m_listeners_mutex;  // guards m_listeners
    std::multimap<std::string, std::function<void(const std::string&)>, std::less<>> m_listeners;
};

}  // namespace velorn::app::lib
