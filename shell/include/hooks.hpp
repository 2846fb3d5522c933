#pragma once
// What the shell calls in the application: hooks on web views, window events and run events.
// Every hook is called on the GTK thread and must not wait on work that needs that thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velorn::shell {

// Web views.
struct WebViewHooks {
    // A navigation about to start; false cancels it.
    std::function<bool(const std::string& label, const std::string& url)> navigation;
    // The main frame started loading a page.
    std::function<void(const std::string& label, const std::string& url)> page_load_started;
    // A page finished loading.
    std::function<void(const std::string& label, const std::string& url)> page_load;
    // A web view was made (before its first page).
    std::function<void(const std::string& label)> ready;
    // A page asks for a device or a place.
    enum class Permission { Camera, Microphone, CameraAndMicrophone, ScreenCapture, Location };
    enum class Decision { Allow, Deny, Default };  // Default: the engine's own answer (a refusal)
    std::function<Decision(const std::string& label, Permission kind)> permission;
    // The web view's web process ended under it: the shell reloads the page, at most
    // k_web_process_reloads times in k_web_process_reload_window for one window; `reloaded` says
    // whether it did this time. An end the application asked for itself is not reloaded.
    enum class WebProcessEnd { Crashed, MemoryLimit, Requested };
    std::function<void(const std::string& label, WebProcessEnd reason, bool reloaded)> web_process_ended;
};

inline constexpr int k_web_process_reloads = 3;
inline constexpr std::chrono::seconds k_web_process_reload_window{60};

// "crashed", "memory_limit", "requested".
inline const char* web_process_end_text(WebViewHooks::WebProcessEnd reason) {
    switch (reason) {
        case WebViewHooks::WebProcessEnd::Crashed: return "crashed";
        case WebViewHooks::WebProcessEnd::MemoryLimit: return "memory_limit";
        case WebViewHooks::WebProcessEnd::Requested: return "requested";
    }
    return "?";
}

struct WindowEvent {
    enum class Kind {
        Resized,
        Moved,
        Focused,
        Unfocused,
        ScaleChanged,
        CloseRequested,
        Destroyed,
        DragEnter,
        DragLeave,
        Drop,  // files or folders dropped; `paths` holds them
    };
    Kind kind;
    std::vector<std::string> paths;
    // For CloseRequested: set by a handler to keep the window open.
    bool prevent_close = false;
    // For Moved: the outer top-left corner in physical pixels.
    int x = 0, y = 0;
};

using WindowEventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

// The application's life cycle.
struct RunEvent {
    enum class Kind {
        ExitRequested,  // someone asked to exit; the exit goes on
        Exit,           // the event loop is about to end: the last event
    };
    Kind kind;
    std::optional<int> exit_code;
};

using RunEventHandler = std::function<void(const RunEvent& event)>;

}  // namespace velorn::shell
