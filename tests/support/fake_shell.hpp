#pragma once
// The shell as tests see it: records windows, events, notifications, the tray and exit requests, keeps
// what the application registered (schemes, the invoke handler, hooks) and lets a test drive them as
// the front end and the user would. The test's thread plays the GTK thread: posted work runs in drain().

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/include/shell_host.hpp"

namespace velorn::test {

struct EmittedEvent {
    shell::EventTarget target;
    std::string window;  // the window it reached
    std::string name;
    std::string payload;  // JSON text
};

// The answer a page received for one command call.
struct CallAnswer {
    bool resolved = false;             // false: rejected
    std::string json;                  // empty when the answer was bytes
    std::optional<std::string> bytes;  // a bytes answer, as the page received it
    bool secret = false;               // resolved by the road that overwrites the text once sent
};

// How long a call's answer is waited for before "no answer" stands in for it: a bound for a call that
// hangs, far above what a call takes on a loaded machine (state files reach the disk with fsync, which
// takes seconds while other processes write much).
inline constexpr std::chrono::milliseconds k_answer_limit = std::chrono::seconds(60);

// A call handed to the application whose answer is waited for later, on the test's thread while the
// shell lives.
class SentCall {
  public:
    struct State;
    explicit SentCall(std::function<void()> drain, std::shared_ptr<State> state)
        : m_drain(std::move(drain)), m_state(std::move(state)) {}
    // Runs the posted GTK work until the answer comes, at most `limit` ("no answer" stands in for it).
    // The answer is moved out: a second wait gives an empty one.
    CallAnswer wait(std::chrono::milliseconds limit = k_answer_limit);
    // Whether the answer has come, without running any posted work.
    bool answered() const;

  private:
    std::function<void()> m_drain;
    std::shared_ptr<State> m_state;
};

class FakeShell final : public shell::ShellHost,
                        public shell::Windows,
                        public shell::Events,
                        public shell::MainThread,
                        public shell::AppControl,
                        public shell::Tray,
                        public shell::Notifier,
                        public shell::Dialogs,
                        public shell::Opener {
  public:
    FakeShell();

    // ShellHost
    void register_scheme(const std::string& scheme, shell::SchemeHandler handler) override;
    void set_invoke_handler(shell::InvokeHandler* handler) override;
    void set_webview_hooks(shell::WebViewHooks hooks) override;
    void add_window_event_handler(shell::WindowEventHandler handler) override;
    void set_run_event_handler(shell::RunEventHandler handler) override;
    shell::Windows& windows() override { return *this; }
    shell::Events& events() override { return *this; }
    shell::MainThread& main_thread() override { return *this; }
    shell::AppControl& control() override { return *this; }
    shell::Tray& tray() override { return *this; }
    shell::Notifier& notifier() override { return *this; }
    shell::Dialogs& dialogs() override { return *this; }
    shell::Opener& opener() override { return *this; }

    // Windows
    shell::ShellResult<> open_window(const shell::WindowSpec& spec) override;
    shell::ShellResult<> close_window(
        const std::string& label) override;  // as the user: handlers may keep it
    shell::ShellResult<> show_window(const std::string& label) override;
    shell::ShellResult<> hide_window(const std::string& label) override;
    shell::ShellResult<> unminimize_window(const std::string& label) override;
    shell::ShellResult<> focus_window(const std::string& label) override;
    shell::ShellResult<> set_window_title(const std::string& label, const std::string& title) override;
    shell::ShellResult<> set_always_on_top(const std::string& label, bool on) override;
    shell::ShellResult<bool> is_visible(const std::string& label) const override;
    shell::ShellResult<bool> is_focused(const std::string& label) const override;
    shell::ShellResult<bool> is_minimized(const std::string& label) const override;
    shell::ShellResult<> destroy_window(const std::string& label) override;
    shell::ShellResult<> set_fixed_size(const std::string& label, int width, int height) override;
    shell::ShellResult<> move_window(const std::string& label, int x, int y) override;
    shell::ShellResult<> set_fullscreen(const std::string& label, bool on) override;
    shell::ShellResult<> set_decorated(const std::string& label, bool on) override;
    shell::ShellResult<> resize_window(const std::string& label, int width, int height) override;
    shell::ShellResult<shell::WindowGeometry> window_geometry(const std::string& label) const override;
    // The window's fullscreen state and the scale factor its geometry reports.
    bool fullscreen(const std::string& label) const;
    void set_scale(const std::string& label, double scale);
    std::vector<shell::MonitorInfo> monitors() const override;
    shell::ShellResult<> run_script(const std::string& label, const std::string& script) override;
    bool has_window(const std::string& label) const override;
    std::vector<std::string> window_labels() const override;
    std::vector<std::string> webview_labels() const override;
    shell::ShellResult<> hide_webview(const std::string& label) override;
    shell::ShellResult<> add_child_webview(const shell::ChildViewSpec& spec) override;
    shell::ShellResult<> place_webview(const std::string& label, int x, int y, int width, int height) override;
    shell::ShellResult<> show_webview(const std::string& label) override;
    shell::ShellResult<> load_webview(const std::string& label, const std::string& url) override;
    shell::ShellResult<> close_webview(const std::string& label) override;
    std::optional<std::string> webview_window(const std::string& label) const override;
    shell::ShellResult<double> scale_factor(const std::string& label) const override;

    // Events: one record per window reached, as the real shell delivers them; none without a window.
    void emit(const shell::EventTarget& target, const std::string& event,
              const std::string& payload_json) override;
    // As emit; the pages "run" the event at once unless acknowledgements are held (below).
    void emit_then(const shell::EventTarget& target, const std::string& event, const std::string& payload_json,
                   std::function<void()> taken) override;
    // While held, the acknowledgements of emit_then wait, as for a page that is busy; ending the hold
    // runs them. release_held_event_acks() runs those waiting now and goes on holding.
    void hold_event_acks(bool hold);
    void release_held_event_acks();
    std::size_t held_event_acks() const;

    // MainThread: posted work waits for drain().
    void post(std::function<void()> fn) override;
    bool is_current() const override;
    // Runs the posted work, also work posted meanwhile.
    void drain();
    // Posted work that waits for drain() now.
    std::size_t posted_waiting() const;
    // While on, show_window, hide_window, close_window and destroy_window called from another thread
    // run on the test's thread, as the real shell runs them on the GTK thread: posted, and waited for
    // at most 10 s, then answered "the shell's event loop does not answer".
    void run_window_calls_on_main(bool on);
    // Such calls waiting now, and those that waited out their bound.
    std::size_t window_calls_waiting() const;
    std::size_t window_calls_unanswered() const;

    // AppControl: the exit request reaches the run-event handler at once; finish_exit() delivers the exit.
    void request_exit(int code) override;
    void restart() override;
    void finish_exit();

    // Tray, Notifier, Opener
    shell::ShellResult<> create_tray(shell::TraySpec spec) override;
    shell::ShellResult<> update_tray(const std::string& id, shell::TrayUpdate update) override;
    std::optional<shell::TrayPixels> tray_default_pixels() override;
    shell::ShellResult<> notify(const std::string& title, const std::string& body) override;
    shell::ShellResult<> open_path(const std::string& path) override;
    shell::ShellResult<> open_url(const std::string& url) override;

    // Dialogs answer from the queue the test fills (an empty queue answers "cancel").
    void message(shell::MessageDialogSpec spec, std::function<void(bool ok)> done) override;
    // Held (hold_messages): the dialog stays open until it is closed or answer_held answers it.
    std::function<void()> message_closable(shell::MessageDialogSpec spec, std::function<void(bool ok)> done) override;
    void hold_messages(bool hold);
    std::size_t held_messages() const;  // held dialogs still open
    // Runs the posted work until `count` held dialogs are open, at most `limit`.
    bool wait_held_messages(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(20'000));
    std::size_t closed_messages() const;  // held dialogs closed through message_closable
    void answer_held(bool ok);            // answers every held dialog still open that takes the answer
    void pick_folder(shell::FileDialogSpec spec,
                     std::function<void(std::optional<std::string>)> done) override;
    void pick_file(shell::FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) override;
    // Answers with the queued answer split at tabs.
    void pick_files(shell::FileDialogSpec spec, std::function<void(std::vector<std::string>)> done) override;
    void save_file(shell::FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) override;
    void answer_dialogs_with(std::optional<std::string> answer);  // a path, or "ok" for a message
    // Held (hold_file_dialogs): file dialogs stay open until answer_held_file_dialogs answers them all.
    void hold_file_dialogs(bool hold);
    std::size_t held_file_dialogs() const;
    // Runs the posted work until `count` file dialogs are held, at most `limit`.
    bool wait_held_file_dialogs(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(20'000));
    void answer_held_file_dialogs(std::optional<std::string> answer);
    std::vector<shell::MessageDialogSpec> messages() const;        // every message dialog shown
    std::vector<shell::FileDialogSpec> file_dialogs() const;       // every file dialog shown

    // Driving the application as the front end and the user would.
    // A command call from the page in `label` at `page_url`; waits (bounded) for the answer.
    CallAnswer call(const std::string& label, const std::string& command, const std::string& body_json = "{}",
                    const std::string& page_url = "velorn-app://localhost/index.html",
                    std::vector<shell::Header> headers = {{"origin", "velorn-app://localhost"}});
    // The same with the whole call as the shell would build it (its resolver is set here).
    // `limit`: how long the answer is waited for before "no answer" stands in for it.
    CallAnswer send(shell::InvokeCall call, std::chrono::milliseconds limit = k_answer_limit);
    // The same without waiting: the call is handed over now, its answer waited for through the result.
    SentCall begin(shell::InvokeCall call);
    void window_event(const std::string& label, shell::WindowEvent& event);
    void tray_menu(const std::string& item_id);
    void tray_activate();

    // Records.
    std::vector<shell::WindowSpec> window_specs() const;
    bool visible(const std::string& label) const;
    bool webview_visible(const std::string& label) const;
    std::string title(const std::string& label) const;
    bool always_on_top(const std::string& label) const;
    std::vector<EmittedEvent> emitted() const;
    std::vector<EmittedEvent> emitted_named(const std::string& name) const;
    // The events named `name` emitted so far, removed from the record: a reader of a long stream of
    // events copies each once and holds the emitters up only while they move out.
    std::vector<EmittedEvent> take_emitted(const std::string& name);
    // Waits until `count` events named `name` were emitted (to any window), at most `limit`.
    bool wait_emitted(const std::string& name, std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20'000)) const;
    void clear_events();
    std::vector<std::pair<std::string, std::string>> notifications() const;
    std::optional<shell::TraySpec> tray_spec() const;
    std::vector<shell::TrayUpdate> tray_updates() const;  // every update, oldest first
    void set_tray_default_pixels(std::optional<shell::TrayPixels> pixels);
    std::vector<int> exit_requests() const;
    bool restarted() const;
    std::vector<std::string> opened_paths() const;
    std::vector<std::string> schemes() const;
    void set_focused(const std::string& label, bool focused);
    void set_minimized(const std::string& label, bool minimized);
    void set_monitors(std::vector<shell::MonitorInfo> monitors);
    // The position last set (physical pixels) and the scripts run in the window's page.
    std::optional<std::pair<int, int>> position(const std::string& label) const;
    std::vector<std::string> scripts(const std::string& label) const;
    // Addresses a window's own web view was told to load after its first page.
    std::vector<std::string> window_loads(const std::string& label) const;
    // Child web views: what they were built with, where they are, what they loaded (the first
    // address and each later load), and how many were ever built.
    struct ChildView {
        shell::ChildViewSpec spec;
        int x = 0, y = 0, width = 0, height = 0;
        bool visible = false;
        std::vector<std::string> loads;
    };
    std::optional<ChildView> child(const std::string& label) const;
    int children_built() const;
    // The page of a child view navigates, or asks for a new window: the view's own handlers decide.
    bool child_navigate(const std::string& label, const std::string& url);
    void child_new_window(const std::string& label, const std::string& url);
    // Scale factors answer an error while set.
    void fail_scale_factor(bool fail);

  private:
    struct Win {
        shell::WindowSpec spec;
        bool visible;
        bool focused = false;
        bool webview_visible = true;
        bool minimized = false;
        std::optional<std::pair<int, int>> position;
        std::vector<std::string> scripts;
        bool fullscreen = false;
        std::optional<std::pair<int, int>> size;  // physical, once resized
        double scale = 1.0;
        std::vector<std::string> loads;  // addresses loaded after the first
    };
    Win* find(const std::string& label);
    const Win* find(const std::string& label) const;
    // True when a window call should go through on_main.
    bool off_main() const;
    shell::ShellResult<> on_main(std::function<shell::ShellResult<>()> op);

    std::thread::id m_thread;
    mutable std::mutex m_mutex;  // guards everything below
    std::vector<Win> m_windows;
    std::map<std::string, ChildView> m_children;
    int m_children_built = 0;
    bool m_fail_scale = false;
    bool m_window_calls_on_main = false;
    std::size_t m_window_calls_waiting = 0;
    std::size_t m_window_calls_unanswered = 0;
    std::vector<shell::MonitorInfo> m_monitors;
    std::vector<EmittedEvent> m_events;
    std::vector<shell::FileDialogSpec> m_file_dialogs;
    mutable std::condition_variable m_events_changed;
    bool m_hold_acks = false;
    std::vector<std::function<void()>> m_held_acks;
    std::vector<std::pair<std::string, std::string>> m_notifications;
    std::optional<shell::TraySpec> m_tray;
    std::vector<shell::TrayUpdate> m_tray_updates;
    std::optional<shell::TrayPixels> m_tray_pixels;
    std::vector<int> m_exit_requests;
    bool m_restarted = false;
    std::vector<std::string> m_opened;
    std::deque<std::function<void()>> m_posted;
    std::deque<std::optional<std::string>> m_dialog_answers;
    std::vector<shell::MessageDialogSpec> m_messages;
    bool m_hold_messages = false;
    bool m_hold_file_dialogs = false;
    std::vector<std::function<void(std::optional<std::string>)>> m_held_file_dialogs;
    std::condition_variable m_posted_changed;  // work posted
    std::uint64_t m_next_held = 0;
    struct HeldMessage {
        std::function<void(bool)> done;
        std::function<bool()> ok_held;  // the dialog's: an OK it refuses leaves the dialog held
    };
    std::map<std::uint64_t, HeldMessage> m_held;
    std::size_t m_closed_messages = 0;
    std::map<std::string, shell::SchemeHandler> m_schemes;
    shell::InvokeHandler* m_invoke = nullptr;
    shell::WebViewHooks m_hooks;
    std::vector<shell::WindowEventHandler> m_window_handlers;
    shell::RunEventHandler m_run_handler;
};

}  // namespace velorn::test
