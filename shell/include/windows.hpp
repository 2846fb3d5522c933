#pragma once
// What the shell offers the application: windows by label and events to windows.
// Called from any thread; the shell does the GTK work on its own thread. Operations that answer
// something wait for the GTK thread when called from another one.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velorn::shell {

// The shell's failures carry its own text; the application passes it on unchanged.
template <class T = void>
using ShellResult = std::expected<T, std::string>;

// Where a web context's own connections go: everything its pages load over http, https, ws and wss
// (the application's schemes never leave the process), and what the engine opens ahead of a load.
// With a proxy every such connection goes to it, except those to the `direct` hosts.
struct NetworkRoad {
    std::string proxy;  // "http://127.0.0.1:PORT"; empty: the system's proxy settings
    // "example.com" (with its subdomains), "127.0.0.1:8080" (that port only), an address or a range.
    std::vector<std::string> direct;
};

struct WindowSpec {
    std::string label;  // "main", "pip-core", "scene-1", ...
    std::string title;
    std::string url;  // page to show
    int width = 800;  // inner size, logical pixels
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    std::optional<int> x;  // position; the window manager places the window without both
    std::optional<int> y;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;  // window and web view backgrounds
    bool resizable = true;
    bool always_on_top = false;
    bool sticky = false;        // on every virtual desktop
    bool skip_taskbar = false;  // neither in the taskbar nor in the pager
    bool focusable = true;      // false: never takes the keyboard focus, not even when shown
    bool focus_on_map = true;   // false: showing it leaves the focus where it is (it may take it later)
    bool closable = true;       // false: the window manager offers no close button
    bool drag_anywhere = false;  // pressing the page anywhere but on a link moves the window
    // A web context of its own, ephemeral (nothing kept on disk, cookies shared with no other
    // window) and without the application's schemes: for pages of other origins, which get no
    // command bridge and no events (not even those sent to every window), cannot put an element
    // in full screen and get neither a print dialog nor a sign-in dialog (a site's password challenge
    // is cancelled); their downloads go only where the user picks in the save dialog. Such a view is
    // not under automation control.
    bool isolated = false;
    // Of an isolated window: a content policy its pages get as if every answer carried it (a page's own
    // policy can only narrow it), and where its context's connections go.
    std::string content_security_policy;
    NetworkRoad network;
    std::string init_script;  // run in the main frame of every page before the page's own scripts
    // A notice shown in a bar above the page, drawn by the shell outside the web view: no page can
    // cover, move or remove it. Empty: no bar.
    std::string banner;
};

// A web view laid over a window's own page, in a web context of its own that keeps its data in
// `data_dir` and serves only `schemes` of the application's (no command bridge); its downloads go only
// where the user picks in the save dialog. Not under automation control. The handlers run on the GTK thread and must answer at once.
struct ChildViewSpec {
    std::string label;   // unique among all web views
    std::string parent;  // the window it sits in
    std::string url;
    std::string data_dir;
    std::vector<std::string> schemes;
    NetworkRoad network;  // where its context's connections go
    int x = 0, y = 0, width = 1, height = 1;  // logical pixels of the parent's client area
    // Every navigation of the view (also of its frames); false blocks it.
    std::function<bool(const std::string& url)> navigation;
    // A request of the page for a new window; no window is ever opened.
    std::function<void(const std::string& url)> new_window;
};

// One monitor in physical pixels; the primary one says so.
struct MonitorInfo {
    int x = 0, y = 0, width = 0, height = 0;
    int scale = 1;
    bool primary = false;
    std::optional<std::string> name;  // the display system's name (on X11 the RandR monitor's)
};

// A window's place as the window manager has it: outer position and inner size in physical pixels.
struct WindowGeometry {
    int x = 0, y = 0;
    int width = 0, height = 0;
    bool decorated = true;
    double scale = 1.0;  // physical pixels per logical pixel
};

class Windows {
  public:
    virtual ~Windows() = default;
    // Builds the window and its web view. Fails when the label is taken or the window cannot be made.
    virtual ShellResult<> open_window(const WindowSpec& spec) = 0;
    // Asks the window to close, as the user would: the window-event handler may keep it open.
    virtual ShellResult<> close_window(const std::string& label) = 0;
    virtual ShellResult<> show_window(const std::string& label) = 0;
    virtual ShellResult<> hide_window(const std::string& label) = 0;
    virtual ShellResult<> unminimize_window(const std::string& label) = 0;
    virtual ShellResult<> focus_window(const std::string& label) = 0;
    virtual ShellResult<> set_window_title(const std::string& label, const std::string& title) = 0;
    virtual ShellResult<> set_always_on_top(const std::string& label, bool on) = 0;
    virtual ShellResult<bool> is_visible(const std::string& label) const = 0;
    virtual ShellResult<bool> is_focused(const std::string& label) const = 0;
    virtual ShellResult<bool> is_minimized(const std::string& label) const = 0;
    // Destroys the window at once: no close request, the window-event handlers see Destroyed.
    virtual ShellResult<> destroy_window(const std::string& label) = 0;
    // A fixed inner size in logical pixels: the window can be made neither smaller nor larger.
    virtual ShellResult<> set_fixed_size(const std::string& label, int width, int height) = 0;
    // The outer top-left corner in physical pixels.
    virtual ShellResult<> move_window(const std::string& label, int x, int y) = 0;
    // Fullscreen on the monitor the window is on, or back. Shells without it answer an error.
    virtual ShellResult<> set_fullscreen(const std::string&, bool) { return std::unexpected("unsupported"); }
    virtual ShellResult<> set_decorated(const std::string&, bool) { return std::unexpected("unsupported"); }
    // Inner size in physical pixels; the window stays resizable.
    virtual ShellResult<> resize_window(const std::string&, int, int) { return std::unexpected("unsupported"); }
    virtual ShellResult<WindowGeometry> window_geometry(const std::string&) const {
        return std::unexpected("unsupported");
    }
    virtual std::vector<MonitorInfo> monitors() const = 0;
    // Runs a script in the window's page without waiting for it; errors of the script are dropped.
    virtual ShellResult<> run_script(const std::string& label, const std::string& script) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // Web views by label; a window's own web view carries the window's label.
    virtual std::vector<std::string> webview_labels() const = 0;
    virtual ShellResult<> hide_webview(const std::string& label) = 0;

    // Child web views (see ChildViewSpec). Shells without them answer "unsupported".
    virtual ShellResult<> add_child_webview(const ChildViewSpec&) { return std::unexpected("unsupported"); }
    // Position and size in logical pixels of the parent's client area.
    virtual ShellResult<> place_webview(const std::string&, int, int, int, int) {
        return std::unexpected("unsupported");
    }
    virtual ShellResult<> show_webview(const std::string&) { return std::unexpected("unsupported"); }
    // Loads an address in a web view (a child's, or a window's own).
    virtual ShellResult<> load_webview(const std::string&, const std::string&) { return std::unexpected("unsupported"); }
    // Destroys a child web view with its page.
    virtual ShellResult<> close_webview(const std::string&) { return std::unexpected("unsupported"); }
    // The window a web view sits in (a window's own view: that window), or none.
    virtual std::optional<std::string> webview_window(const std::string& label) const {
        return has_window(label) ? std::optional(label) : std::nullopt;
    }
    // Physical pixels per logical pixel of the window.
    virtual ShellResult<double> scale_factor(const std::string&) const { return std::unexpected("unsupported"); }
};

// Who receives an event.
struct EventTarget {
    enum class Kind { All, Label, Pattern };  // Pattern: a label prefix ending in '*', e.g. "scene-*"
    Kind kind = Kind::All;
    std::string value;

    static EventTarget all() { return {}; }
    static EventTarget label(std::string l) { return {Kind::Label, std::move(l)}; }
    static EventTarget pattern(std::string p) { return {Kind::Pattern, std::move(p)}; }
    bool matches(const std::string& window_label) const;
};

class Events {
  public:
    virtual ~Events() = default;
    // `payload_json` is the event's payload serialised as JSON. Delivery failures are dropped.
    virtual void emit(const EventTarget& target, const std::string& event,
                      const std::string& payload_json) = 0;
    // As emit, then `taken` once every page it reached has run its handlers for it (or failed to, or
    // is gone); at once when it reaches none. Runs on the shell's thread or the caller's. A sender of
    // a stream of events waits for it, so that what is in flight to the pages stays bounded.
    virtual void emit_then(const EventTarget& target, const std::string& event, const std::string& payload_json,
                           std::function<void()> taken) {
        emit(target, event, payload_json);
        if (taken) taken();
    }
};

}  // namespace velorn::shell
