#include <glib-unix.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/thread_stack/signal_stack.hpp"
#include "shell/src/gtk/impl.hpp"
#include "shell/src/web_data_folders.hpp"

namespace velorn::shell {

void post_to_gtk(std::function<void()> fn, int priority) {
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

std::string no_window_text(const std::string& label) { return "no window labelled " + label; }

void GtkShell::Impl::begin_exit() {
    {
        std::lock_guard lock(call_gate->mutex);
        call_gate->exiting = true;
        exit_begun = true;
    }
    call_gate->wake.notify_all();
}

Waited GtkShell::Impl::run_waiting(std::function<void()> fn, std::chrono::milliseconds limit) const {
    auto gate = call_gate;
    auto done = std::make_shared<bool>(false);  // guarded by the gate's mutex
    {
        std::lock_guard lock(gate->mutex);
        if (gate->exiting) return Waited::exiting;
    }
    post_to_gtk([fn = std::move(fn), gate, done] {
        fn();
        {
            std::lock_guard lock(gate->mutex);
            *done = true;
        }
        gate->wake.notify_all();
    });
    std::unique_lock lock(gate->mutex);
    if (!gate->wake.wait_for(lock, limit, [&] { return *done || gate->exiting; })) return Waited::timed_out;
    return *done ? Waited::answered : Waited::exiting;
}

void GtkShell::Impl::publish_labels() {
    std::lock_guard lock(labels_mutex);
    labels.clear();
    for (const auto& [label, w] : windows) labels.push_back(label);
    child_parents.clear();
    for (const auto& [label, c] : children) child_parents.emplace(label, c->parent);
}

ChildRecord* GtkShell::Impl::find_child(const std::string& label) {
    auto it = children.find(label);
    return it == children.end() ? nullptr : it->second.get();
}

WindowRecord* GtkShell::Impl::find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

GtkWindow* GtkShell::Impl::main_window() {
    WindowRecord* rec = find("main");
    return rec ? GTK_WINDOW(rec->window) : nullptr;
}

void GtkShell::Impl::deliver_window_event(const std::string& label, WindowEvent& event) {
    for (auto& handler : window_handlers) handler(label, event);
}

void GtkShell::Impl::deliver_exit() {
    if (exit_delivered) return;
    exit_delivered = true;
    if (run_handler) run_handler(RunEvent{RunEvent::Kind::Exit, exit_code});
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}

GtkShell::~GtkShell() {
    {
        std::lock_guard lock(m->notify_mutex);
        m->notify_stopping = true;
    }
    m->notify_wake.notify_all();
    if (m->notify_thread.joinable()) m->notify_thread.join();
    // Destroying a window runs its handlers, which erase it from the map: take them out first.
    auto windows = std::move(m->windows);
    m->windows.clear();
    for (auto& [label, rec] : windows) {
        g_signal_handlers_disconnect_matched(rec->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                             m.get());
        gtk_widget_destroy(rec->window);
    }
    if (m->tray) g_object_unref(m->tray);
    for (const auto& [key, file] : m->tray_icon_files) g_remove(file.c_str());
    if (!m->tray_icon_dir.empty()) g_rmdir(m->tray_icon_dir.c_str());
    if (m->automation) g_object_unref(m->automation);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (m->loop) g_main_loop_unref(m->loop);
}

namespace {

// The pages speak the process's language as GLib reads it (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG):
// the engine's own default follows only the C library's locale, which is "C" wherever the user's locale
// is not installed. Codesets and modifiers are dropped ("tr_TR.UTF-8" gives "tr_TR"); "C" and "POSIX"
// leave the engine's default.
void follow_process_language(WebKitWebContext* context) {
    std::vector<std::string> kept;
    for (const gchar* const* name = g_get_language_names(); *name; ++name) {
        const std::string n(*name);
        if (n.empty() || n == "C" || n == "POSIX" || n.find_first_of(".@") != std::string::npos) continue;
        if (std::find(kept.begin(), kept.end(), n) == kept.end()) kept.push_back(n);
    }
    if (kept.empty()) return;
    std::vector<const gchar*> list;
    for (const auto& n : kept) list.push_back(n.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

std::unique_ptr<GtkShell> GtkShell::create(int* argc, char*** argv, ShellOptions options) {
    std::vector<std::string> args(*argv, *argv + *argc);
    if (!gtk_init_check(argc, argv)) return nullptr;
    // A page that goes away while a stream is written to it must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->argv = std::move(args);
    impl->gtk_thread = std::this_thread::get_id();
    make_web_data_folders_private();
    impl->context = webkit_web_context_get_default();
    follow_process_language(impl->context);
    impl->ask_for_downloads(impl->context);  // the application's own windows save nothing unasked
    impl->loop = g_main_loop_new(nullptr, FALSE);
    if (impl->options.automation) impl->allow_automation();
    if (!impl->options.icon_name.empty()) gtk_window_set_default_icon_name(impl->options.icon_name.c_str());
    if (!impl->options.app_name.empty()) g_set_application_name(impl->options.app_name.c_str());
    Impl* raw = impl.get();
    impl->notify_thread = std::thread(platform::with_signal_stack([raw] { raw->notify_loop(); }));
    std::unique_ptr<GtkShell> shell(new GtkShell(std::move(impl)));
    // The session ending (SIGTERM) or an interrupt is an ordinary exit request: the exit runs as usual.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            sig,
            [](gpointer data) -> gboolean {
                static_cast<GtkShell*>(data)->request_exit(0);
                return G_SOURCE_CONTINUE;
            },
            shell.get());
    }
    return shell;
}

void GtkShell::set_invoke_handler(InvokeHandler* handler) {
    m->invoke = handler;
    register_scheme(k_ipc_scheme, {});
}

void GtkShell::set_fs_scope(FsScope* scope) { m->options.fs_scope = scope; }

void GtkShell::set_webview_hooks(WebViewHooks hooks) { m->hooks = std::move(hooks); }
void GtkShell::add_window_event_handler(WindowEventHandler handler) {
    m->window_handlers.push_back(std::move(handler));
}
void GtkShell::set_run_event_handler(RunEventHandler handler) { m->run_handler = std::move(handler); }

int GtkShell::run() {
    g_main_loop_run(m->loop);
    m->begin_exit();
    // Questions nobody answered are dismissed before the exit sequence, which may wait on them.
    m->close_dialogs();
    m->deliver_exit();
    return m->exit_code;
}

bool GtkShell::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Wakes at least every 50 ms to look at the deadline.
        guint timer = g_timeout_add(
            50, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        if (GSource* s = g_main_context_find_source_by_id(nullptr, timer)) g_source_destroy(s);
    }
    return true;
}

void GtkShell::request_exit(int code) {
    post_to_gtk([this, code] {
        m->exit_code = code;
        // The handler may wait for threads that call here: they are answered at once from now on.
        m->begin_exit();
        if (m->run_handler) m->run_handler(RunEvent{RunEvent::Kind::ExitRequested, code});
        g_main_loop_quit(m->loop);
    });
}

void GtkShell::restart() {
    m->restart_requested = true;
    request_exit(0);
}

bool GtkShell::restart_requested() const { return m->restart_requested; }
const std::vector<std::string>& GtkShell::launch_args() const { return m->argv; }

void GtkShell::post(std::function<void()> fn) { post_to_gtk(std::move(fn)); }
bool GtkShell::is_current() const { return m->is_gtk_thread(); }
bool GtkShell::exit_begun() const { return m->exit_begun.load(); }
Waited GtkShell::run_waiting(std::function<void()> fn, std::chrono::milliseconds limit) {
    return m->run_waiting(std::move(fn), limit);
}

void GtkShell::evaluate(const std::string& label, const std::string& function_body,
                        std::function<void(ShellResult<std::string>)> done) {
    on_gtk(*m, [this, label, function_body, done = std::move(done)]() mutable {
        WindowRecord* rec = m->find(label);
        ChildRecord* child = rec ? nullptr : m->find_child(label);
        if (!rec && !child) {
            done(std::unexpected(no_window_text(label)));
            return;
        }
        auto* boxed = new std::function<void(ShellResult<std::string>)>(std::move(done));
        webkit_web_view_call_async_javascript_function(
            rec ? rec->view : child->view, function_body.c_str(), static_cast<gssize>(function_body.size()), nullptr, nullptr,
            nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(ShellResult<std::string>)>> cb(
                    static_cast<std::function<void(ShellResult<std::string>)>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(object), result, &error);
                if (!value) {
                    std::string text = error ? error->message : "script failed";
                    if (error) g_error_free(error);
                    (*cb)(std::unexpected(text));
                    return;
                }
                char* json = jsc_value_to_json(value, 0);
                std::string out = json ? json : "null";
                g_free(json);
                g_object_unref(value);
                (*cb)(out);
            },
            boxed);
    });
}

void GtkShell::load_html(const std::string& label, const std::string& html, const std::string& base_url) {
    on_gtk(*m, [this, label, html, base_url] {
        if (WindowRecord* rec = m->find(label))
            webkit_web_view_load_html(rec->view, html.c_str(), base_url.c_str());
    });
}

void GtkShell::load_url(const std::string& label, const std::string& url) {
    on_gtk(*m, [this, label, url] {
        if (WindowRecord* rec = m->find(label)) webkit_web_view_load_uri(rec->view, url.c_str());
    });
}

std::optional<std::string> GtkShell::page_url(const std::string& label) const {
    auto r = call_on_gtk<std::string>(*m, [this, label]() -> ShellResult<std::string> {
        WindowRecord* rec = m->find(label);
        const char* uri = rec ? webkit_web_view_get_uri(rec->view) : nullptr;
        if (!uri) return std::unexpected(std::string());
        return std::string(uri);
    });
    if (!r) return std::nullopt;
    return *r;
}

}  // namespace velorn::shell
