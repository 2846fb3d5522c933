#include "shell/include/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <utility>

namespace velorn::shell {
namespace {

struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

// Runs `f` on the GTK thread: now if we are on it, else queued to its main context.
void on_gtk_thread(std::function<void()> f) {
    if (g_main_context_is_owner(g_main_context_default())) {
        f();
        return;
    }
    auto* boxed = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string json_string_literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            g_snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

struct GtkShell::Impl {
    WebKitWebContext* context = nullptr;
    std::map<std::string, SchemeHandler> schemes;  // GTK thread only
    std::map<std::string, Window> windows;         // GTK thread only
    mutable std::mutex labels_mutex;
    std::vector<std::string> labels;  // a copy readable from any thread
    int exit_code = 0;
    GMainLoop* loop = nullptr;

    void publish_labels() {
        std::lock_guard lock(labels_mutex);
        labels.clear();
        for (const auto& [label, w] : windows) labels.push_back(label);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
        auto it = self->schemes.find(scheme);
        if (it == self->schemes.end()) {
            GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not_found");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        SchemeRequest req;
        req.uri = webkit_uri_scheme_request_get_uri(request);
        req.path = webkit_uri_scheme_request_get_path(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        req.method = method ? method : "GET";
        if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
            if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "velorn-label")))
                req.window_label = label;
        }
        SchemeResponse res = it->second(req);
        auto* bytes = g_bytes_new(res.body.data(), res.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(res.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}

GtkShell::~GtkShell() {
    for (auto& [label, w] : m->windows) gtk_widget_destroy(w.window);
    m->windows.clear();
    if (m->loop) g_main_loop_unref(m->loop);
}

std::unique_ptr<GtkShell> GtkShell::create(int* argc, char*** argv) {
    if (!gtk_init_check(argc, argv)) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->context = webkit_web_context_get_default();
    impl->loop = g_main_loop_new(nullptr, FALSE);
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
    const bool first = m->schemes.emplace(scheme, std::move(handler)).second;
    if (!first) return;
    webkit_web_context_register_uri_scheme(m->context, scheme.c_str(), &Impl::on_scheme_request, m.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

int GtkShell::run() {
    g_main_loop_run(m->loop);
    return m->exit_code;
}

void GtkShell::quit(int code) {
    on_gtk_thread([this, code] {
        m->exit_code = code;
        g_main_loop_quit(m->loop);
    });
}

void GtkShell::open_window(const WindowSpec& spec) {
    on_gtk_thread([this, spec] {
        if (m->windows.contains(spec.label)) return;
        Window w;
        w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w.window), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w.window), spec.width, spec.height);
        if (spec.min_width > 0 || spec.min_height > 0) {
            GdkGeometry geo{};
            geo.min_width = spec.min_width;
            geo.min_height = spec.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
        }
        w.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(m->context));
        g_object_set_data_full(G_OBJECT(w.view), "velorn-label", g_strdup(spec.label.c_str()), g_free);
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        using Closing = std::pair<Impl*, std::string>;
        auto on_destroy = +[](GtkWidget*, gpointer data) {
            auto* closing = static_cast<Closing*>(data);
            closing->first->windows.erase(closing->second);
            closing->first->publish_labels();
        };
        g_signal_connect_data(
            w.window, "destroy", G_CALLBACK(on_destroy), new Closing(m.get(), spec.label),
            [](gpointer data, GClosure*) { delete static_cast<Closing*>(data); }, GConnectFlags{});
        webkit_web_view_load_uri(w.view, spec.url.c_str());
        if (spec.visible) gtk_widget_show_all(w.window);
        m->windows.emplace(spec.label, w);
        m->publish_labels();
    });
}

void GtkShell::close_window(const std::string& label) {
    on_gtk_thread([this, label] {
        if (auto it = m->windows.find(label); it != m->windows.end()) gtk_widget_destroy(it->second.window);
    });
}

void GtkShell::show_window(const std::string& label) {
    on_gtk_thread([this, label] {
        if (auto it = m->windows.find(label); it != m->windows.end()) {
            gtk_widget_show_all(it->second.window);
            gtk_window_present(GTK_WINDOW(it->second.window));
        }
    });
}

void GtkShell::hide_window(const std::string& label) {
    on_gtk_thread([this, label] {
        if (auto it = m->windows.find(label); it != m->windows.end()) gtk_widget_hide(it->second.window);
    });
}

std::vector<std::string> GtkShell::window_labels() const {
    std::lock_guard lock(m->labels_mutex);
    return m->labels;
}

void GtkShell::emit(const EventTarget& target, const std::string& event, const std::string& payload_json) {
    std::string script = "window.__velornEvent && window.__velornEvent(" + json_string_literal(event) + ", " +
                         payload_json + ");";
    on_gtk_thread([this, target, script = std::move(script)] {
        for (auto& [label, w] : m->windows) {
            if (!target.matches(label)) continue;
            webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    });
}

}  // namespace velorn::shell
