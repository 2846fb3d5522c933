#pragma once
// Inside the GTK shell: the state shared by its source files. Everything here is touched on the GTK
// thread only, except where a member says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/include/gtk_shell.hpp"

namespace velorn::shell {

struct WindowRecord {
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;  // holds the view and the child views laid over it
    WebKitWebView* view = nullptr;
    int x = 0, y = 0, width = 0, height = 0;  // last configure event
    bool dragging = false;                    // a drag is over the web view
    bool pointer_on_link = false;             // the pointer is over a link of the page
    std::vector<std::int64_t> reloads;        // monotonic µs of reloads after the web process ended
    bool printing = false;                    // a print dialog of one of its views is open over it
    std::optional<std::chrono::steady_clock::time_point> printed;  // when the last one closed
    std::uint64_t saving = 0;  // the open save dialog of one of its views' downloads (its token), or 0
    bool isolated = false;                    // outside content in a context of its own: never sent events
};

// A web view laid over a window's page (ChildViewSpec); the overlay of its window owns the widget.
struct ChildRecord {
    std::string label;
    std::string parent;
    WebKitWebView* view = nullptr;
    std::function<bool(const std::string&)> navigation;
    std::function<void(const std::string&)> new_window;
};

struct GtkShell::Impl {
    ShellOptions options;
    std::thread::id gtk_thread;
    WebKitWebContext* context = nullptr;
    GMainLoop* loop = nullptr;

    std::map<std::string, SchemeHandler> schemes;
    InvokeHandler* invoke = nullptr;
    WebViewHooks hooks;
    std::vector<WindowEventHandler> window_handlers;
    RunEventHandler run_handler;
    std::map<std::string, std::unique_ptr<WindowRecord>> windows;
    std::map<std::string, std::unique_ptr<ChildRecord>> children;

    mutable std::mutex labels_mutex;  // guards `labels` and `child_parents`, readable from any thread
    std::vector<std::string> labels;
    std::map<std::string, std::string> child_parents;  // child view label → its window

    int exit_code = 0;
    bool exit_delivered = false;
    // Set on the GTK thread as the exit begins (begin_exit); read from any thread. From then on the
    // thread runs the exit and the teardown and serves no more calls posted to it.
    std::atomic<bool> exit_begun{false};
    // Wakes the calls of other threads waiting for the GTK thread, on their answer or the exit's
    // beginning. Shared with the posted calls, which may run after the shell is gone.
    struct CallGate {
        std::mutex mutex;
        std::condition_variable wake;
        bool exiting = false;  // guarded: exit_begun, as the waiters see it
    };
    const std::shared_ptr<CallGate> call_gate = std::make_shared<CallGate>();
    std::atomic<bool> restart_requested{false};
    std::vector<std::string> argv;  // for a restart

    WebKitAutomationSession* automation = nullptr;  // the driver's session while one is attached
    // The proxy a test harness gave the pages under automation (VELORN_AUTOMATION_PAGE_PROXY), or "".
    std::string page_proxy;

    GObject* tray = nullptr;  // the tray indicator; lives to the end
    GtkWidget* tray_menu = nullptr;
    TraySpec tray_spec;
    std::string tray_icon_dir;  // a private folder of the icons drawn for the tray, made at first use
    std::map<std::string, std::string> tray_icon_files;  // key → file

    // Notifications are shown from their own thread: the desktop's service may be slow to answer.
    std::mutex notify_mutex;  // guards the three below
    std::condition_variable notify_wake;
    std::deque<std::pair<std::string, std::string>> notify_queue;
    bool notify_stopping = false;
    std::thread notify_thread;

    // Questions asked in dialogs and not answered yet: at the loop's end each is answered as
    // dismissed, so nothing waiting on one holds the exit.
    std::mutex dialogs_mutex;  // guards the three below
    std::map<std::uint64_t, std::function<void()>> open_dialogs;  // id → dismisses it (GTK thread)
    std::uint64_t next_dialog = 1;
    bool dialogs_closed = false;

    bool is_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }
    // GTK thread: from now on calls from other threads fail, and those waiting wake.
    void begin_exit();
    // Runs `fn` on the GTK thread and waits at most `limit` for it (MainThread::run_waiting).
    Waited run_waiting(std::function<void()> fn, std::chrono::milliseconds limit) const;
    // Records a question with how to dismiss it; 0 once the loop has ended (the caller dismisses it).
    std::uint64_t open_dialog(std::function<void()> dismiss);
    // Replaces how to dismiss it, once its window shows; false when it was already dismissed.
    bool set_dialog_dismiss(std::uint64_t id, std::function<void()> dismiss);
    // True when this call took the question: its answer goes out now, and only once.
    bool take_dialog(std::uint64_t id);
    // GTK thread: dismisses the one question, when it is still open.
    void dismiss_dialog(std::uint64_t id);
    // GTK thread: dismisses every open question; later ones are dismissed at once.
    void close_dialogs();
    // The save dialog of the shell's dialogs (a scripted answer under automation); GTK thread.
    void ask_save_path(FileDialogSpec spec, std::function<void(std::optional<std::string>)> done);
    // Downloads of the web views of `context` go only where the user picks, asked each time: one save
    // dialog at a time per window (its own view's and its child views' downloads); a download asked
    // for meanwhile is cancelled.
    void ask_for_downloads(WebKitWebContext* context);
    void publish_labels();
    WindowRecord* find(const std::string& label);
    ChildRecord* find_child(const std::string& label);
    GtkWindow* main_window();
    void deliver_window_event(const std::string& label, WindowEvent& event);
    void deliver_exit();
    void connect_window_signals(WindowRecord& rec);
    void connect_webview_signals(WindowRecord& rec);
    void notify_loop();
    void allow_automation();
    WebKitWebView* new_web_view();
    // The script message road of `message_commands` in the top page of a window's view.
    void install_ipc_message(WebKitWebView* view);
    // The settings every web view of the shell gets: the drawing policy, and no connection opened or
    // name resolved ahead of a page's loads.
    void set_view_settings(WebKitWebView* view) const;
    // A page of `view`, which sits in the window `window`, asks to print ("print" signal): one print
    // dialog at a time per window, none shortly after one closed, none for outside content.
    void print_in_window(const std::string& window, WebKitWebView* view, WebKitPrintOperation* operation);

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
};

// The engine's connections of `context` follow `road` (its website data manager's proxy settings).
void apply_network_road(WebKitWebContext* context, const NetworkRoad& road);
// Turns off what the engine would open or resolve for a page without a load its content policy can
// refuse: preconnect (links, headers and early hints), DNS prefetch and prefetch.
void hold_speculative_loads(WebKitWebView* view);

// Runs `fn` on the GTK thread later, as a source of `priority`.
void post_to_gtk(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);

// Answers a page's call: now when already on the GTK thread (a synchronous answer), else on it later,
// ahead of the loop's other work, since the page waits for it. The thread is the one named first by
// set_answer_thread (the scheme handler and the message handler name it); later names are ignored.
void answer_on_gtk(std::function<void()> fn);
void set_answer_thread(std::thread::id gtk_thread);

// Overwrites the whole buffer of a text that may carry a credential, and empties it.
void wipe_text(std::string& s);

// Runs `fn` on the GTK thread: now when already there, else later.
inline void on_gtk(const GtkShell::Impl& m, std::function<void()> fn) {
    if (m.is_gtk_thread()) {
        fn();
    } else {
        post_to_gtk(std::move(fn));
    }
}

inline constexpr std::chrono::seconds k_gtk_call_limit{10};

// Runs `fn` on the GTK thread and waits for its answer. From another thread the wait is bounded: a loop
// that has stopped never answers. Once the exit has begun the call fails at once, and so does one
// waiting then: a thread the exit waits for (an exit step, a job a step waits on) must not hold it.
template <class R>
ShellResult<R> call_on_gtk(const GtkShell::Impl& m, std::function<ShellResult<R>()> fn) {
    if (m.is_gtk_thread()) return fn();
    auto answer = std::make_shared<std::optional<ShellResult<R>>>();
    switch (m.run_waiting([fn = std::move(fn), answer] { answer->emplace(fn()); }, k_gtk_call_limit)) {
        case Waited::answered: return std::move(**answer);
        case Waited::exiting: return std::unexpected(std::string("the shell is exiting"));
        case Waited::timed_out: break;
    }
    return std::unexpected(std::string("the shell's event loop does not answer"));
}

inline std::string label_of(WebKitWebView* view) {
    if (!view) return {};
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "velorn-label"));
    return label ? label : "";
}

std::string no_window_text(const std::string& label);

// A request to lock the pointer is denied here (the engine would grant it unasked, and no page of the
// application needs it); true when `request` was one.
inline bool deny_pointer_lock(WebKitPermissionRequest* request) {
    if (!WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return false;
    webkit_permission_request_deny(request);
    return true;
}

// No page asks for a password in the application's windows: the engine's sign-in dialog would look like
// the application's own, its text the server's.
inline gboolean cancel_authentication(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
    webkit_authentication_request_cancel(request);
    return TRUE;
}

}  // namespace velorn::shell
