#pragma once
// The desktop shell on GTK 3 and WebKitGTK. Lives on the thread that created it (the main thread,
// "the GTK thread"); the offered interfaces may be called from any thread and are carried over to it.
// The application registers schemes, its invoke handler and its hooks before run().

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/include/app_loop.hpp"
#include "shell/include/dialogs.hpp"
#include "shell/include/fs_scope.hpp"
#include "shell/include/hooks.hpp"
#include "shell/include/ipc.hpp"
#include "shell/include/notifier.hpp"
#include "shell/include/opener.hpp"
#include "shell/include/scheme.hpp"
#include "shell/include/shell_host.hpp"
#include "shell/include/tray.hpp"
#include "shell/include/windows.hpp"

namespace velorn::shell {

struct ShellOptions {
    std::string app_id;     // "com.velorn.omnidesk": notifications, tray and desktop names
    std::string app_name;   // "Velorn Omnidesk"
    std::string icon_name;  // default window and tray icon from the icon theme; may be empty
    // Added to every answer of the given schemes whose content type is HTML; asked for at each answer,
    // on the GTK thread (so it follows settings made after the shell starts). None: no policy.
    std::function<std::string()> content_security_policy;
    std::vector<std::string> csp_schemes;
    // Schemes whose handlers read request bodies as they need them (SchemeRequest::body_reader).
    std::vector<std::string> streamed_body_schemes;
    FsScope* fs_scope = nullptr;  // picked paths join it; may be null
    // Lets WebKit's WebDriver drive this process (end-to-end tests only; off unless asked for): every
    // web view is created under automation control and a session's browsing context is the main
    // window's view. A session starts only when its `browserName` equals `automation_name`.
    bool automation = false;
    std::string automation_name;
    std::string automation_version;  // "MAJOR.MINOR.MICRO"
    // OpenGL on this display draws in software: web views then draw without it (the engine's
    // compositing and canvas drawing on a software rasteriser cost far more than its own drawing).
    bool software_gl = false;
    // Commands a window's top page may also call through the window's script message instead of a
    // request to the IPC scheme, when that page's origin is one of `message_origins`: answered whole,
    // at once (no early pieces), at a fraction of a request's cost. Empty: every call is a request.
    std::vector<std::string> message_commands;
    std::vector<std::string> message_origins;
};

// The object data key under which a window's web view holds the standing message of its page, while a
// page of one of `message_origins` is shown.
inline constexpr const char* k_standing_message_key = "velorn-ipc-standing";

class GtkShell final : public ShellHost,
                       public Windows,
                       public Events,
                       public MainThread,
                       public AppControl,
                       public Tray,
                       public Notifier,
                       public Opener,
                       public Dialogs {
  public:
    // Initialises GTK; fails (empty) when no display can be opened.
    static std::unique_ptr<GtkShell> create(int* argc, char*** argv, ShellOptions options);
    ~GtkShell() override;

    // ShellHost. A scheme is served on the GTK thread and registered secure and CORS-enabled; the invoke
    // handler serves the IPC scheme.
    void register_scheme(const std::string& scheme, SchemeHandler handler) override;
    void set_invoke_handler(InvokeHandler* handler) override;
    void set_webview_hooks(WebViewHooks hooks) override;
    void add_window_event_handler(WindowEventHandler handler) override;
    void set_run_event_handler(RunEventHandler handler) override;
    void set_network_road(const NetworkRoad& road) override;
    // Paths picked in the dialogs join this scope (borrowed; may be null).
    void set_fs_scope(FsScope* scope);
    Windows& windows() override { return *this; }
    Events& events() override { return *this; }
    MainThread& main_thread() override { return *this; }
    AppControl& control() override { return *this; }
    Tray& tray() override { return *this; }
    Notifier& notifier() override { return *this; }
    Dialogs& dialogs() override { return *this; }
    Opener& opener() override { return *this; }

    // Runs the event loop until an exit; delivers the Exit run event and returns the exit code.
    int run();
    // Runs the loop until `done` holds or `limit` passes (for callers that drive the loop: tests and
    // benchmarks). Returns whether `done` held.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // Runs `function_body` as the body of an async JavaScript function in the web view (a window's or a
    // child view) and
    // hands its awaited result, as JSON text, to `done` on the GTK thread.
    void evaluate(const std::string& label, const std::string& function_body,
                  std::function<void(ShellResult<std::string>)> done);
    // Loads `html` in the window's web view as if it came from `base_url`.
    void load_html(const std::string& label, const std::string& html, const std::string& base_url);
    void load_url(const std::string& label, const std::string& url);
    // The web view's current address.
    std::optional<std::string> page_url(const std::string& label) const;

    // Windows
    ShellResult<> open_window(const WindowSpec& spec) override;
    ShellResult<> close_window(const std::string& label) override;
    ShellResult<> show_window(const std::string& label) override;
    ShellResult<> hide_window(const std::string& label) override;
    ShellResult<> unminimize_window(const std::string& label) override;
    ShellResult<> focus_window(const std::string& label) override;
    ShellResult<> set_window_title(const std::string& label, const std::string& title) override;
    ShellResult<> set_always_on_top(const std::string& label, bool on) override;
    ShellResult<bool> is_visible(const std::string& label) const override;
    ShellResult<bool> is_focused(const std::string& label) const override;
    ShellResult<bool> is_minimized(const std::string& label) const override;
    ShellResult<> destroy_window(const std::string& label) override;
    ShellResult<> set_fixed_size(const std::string& label, int width, int height) override;
    ShellResult<> move_window(const std::string& label, int x, int y) override;
    ShellResult<> set_fullscreen(const std::string& label, bool on) override;
    ShellResult<> set_decorated(const std::string& label, bool on) override;
    ShellResult<> resize_window(const std::string& label, int width, int height) override;
    ShellResult<WindowGeometry> window_geometry(const std::string& label) const override;
    std::vector<MonitorInfo> monitors() const override;
    ShellResult<> run_script(const std::string& label, const std::string& script) override;
    bool has_window(const std::string& label) const override;
    std::vector<std::string> window_labels() const override;
    std::vector<std::string> webview_labels() const override;
    ShellResult<> hide_webview(const std::string& label) override;
    ShellResult<> add_child_webview(const ChildViewSpec& spec) override;
    ShellResult<> place_webview(const std::string& label, int x, int y, int width, int height) override;
    ShellResult<> show_webview(const std::string& label) override;
    ShellResult<> load_webview(const std::string& label, const std::string& url) override;
    ShellResult<> close_webview(const std::string& label) override;
    std::optional<std::string> webview_window(const std::string& label) const override;
    ShellResult<double> scale_factor(const std::string& label) const override;

    // Events
    void emit(const EventTarget& target, const std::string& event, const std::string& payload_json) override;
    void emit_then(const EventTarget& target, const std::string& event, const std::string& payload_json,
                   std::function<void()> taken) override;

    // MainThread
    void post(std::function<void()> fn) override;
    bool is_current() const override;
    bool exit_begun() const override;
    Waited run_waiting(std::function<void()> fn, std::chrono::milliseconds limit) override;

    // AppControl
    void request_exit(int code) override;
    void restart() override;
    // After run(): whether restart() ended the loop, and the arguments this process started with.
    bool restart_requested() const;
    const std::vector<std::string>& launch_args() const;

    // Tray, Notifier, Opener, Dialogs
    ShellResult<> create_tray(TraySpec spec) override;
    ShellResult<> update_tray(const std::string& id, TrayUpdate update) override;
    std::optional<TrayPixels> tray_default_pixels() override;
    ShellResult<> notify(const std::string& title, const std::string& body) override;
    ShellResult<> open_path(const std::string& path) override;
    ShellResult<> open_url(const std::string& url) override;
    void message(MessageDialogSpec spec, std::function<void(bool ok)> done) override;
    std::function<void()> message_closable(MessageDialogSpec spec, std::function<void(bool ok)> done) override;
    void pick_folder(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) override;
    void pick_file(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) override;
    void pick_files(FileDialogSpec spec, std::function<void(std::vector<std::string>)> done) override;
    void save_file(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) override;

    struct Impl;

  private:
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

}  // namespace velorn::shell
