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
    virtual bool has_window(const std::string& label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // Web views by label; a window's own web view carries the window's label.
    virtual std::vector<std::string> webview_labels() const = 0;
    virtual ShellResult<> hide_webview(const std::string& label) = 0;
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
