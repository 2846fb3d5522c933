#pragma once
// The shell as the application's start-up sees it: what it registers with the shell (schemes, the
// invoke handler, hooks) and the services the shell offers. The GTK shell implements it; tests use a
// recording double.

#include <string>

#include "shell/include/app_loop.hpp"
#include "shell/include/dialogs.hpp"
#include "shell/include/hooks.hpp"
#include "shell/include/ipc.hpp"
#include "shell/include/notifier.hpp"
#include "shell/include/opener.hpp"
#include "shell/include/scheme.hpp"
#include "shell/include/tray.hpp"
#include "shell/include/windows.hpp"

namespace velorn::shell {

class ShellHost {
  public:
    virtual ~ShellHost() = default;

    // Registration, before the loop runs, on the GTK thread.
    virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
    virtual void set_invoke_handler(InvokeHandler* handler) = 0;  // borrowed; outlives the shell
    virtual void set_webview_hooks(WebViewHooks hooks) = 0;
    virtual void add_window_event_handler(WindowEventHandler handler) = 0;
    virtual void set_run_event_handler(RunEventHandler handler) = 0;
    // Where the connections of the application's own web context go (every window but the isolated
    // ones, which name their own road); before the first window opens. Shells without a network
    // ignore it.
    virtual void set_network_road(const NetworkRoad& road) { (void)road; }

    // Offered services; they live as long as the shell.
    virtual Windows& windows() = 0;
    virtual Events& events() = 0;
    virtual MainThread& main_thread() = 0;
    virtual AppControl& control() = 0;
    virtual Tray& tray() = 0;
    virtual Notifier& notifier() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual Opener& opener() = 0;
};

}  // namespace velorn::shell
