// Windows and their web views: building, the window operations, and the signals that become window
// events and web-view hooks.

#include <glib/gstdio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "shell/include/json_text.hpp"
#include "shell/include/call_trace.hpp"
#include "shell/src/gtk/impl.hpp"

namespace velorn::shell {
namespace {

using Impl = GtkShell::Impl;

// Signal data: the shell and the window's label (the record may be gone when a late signal comes).
struct Link {
    Impl* impl;
    std::string label;
};

Link* link_of(gpointer data) { return static_cast<Link*>(data); }

void connect(gpointer instance, const char* signal, GCallback cb, Impl* impl, const std::string& label) {
    g_signal_connect_data(
        instance, signal, cb, new Link{impl, label},
        [](gpointer data, GClosure*) { delete static_cast<Link*>(data); }, GConnectFlags{});
}

void window_event(gpointer data, WindowEvent::Kind kind) {
    WindowEvent event{kind, {}, false};
    link_of(data)->impl->deliver_window_event(link_of(data)->label, event);
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    Link* link = link_of(data);
    WindowRecord* rec = link->impl->find(link->label);
    if (!rec) return FALSE;
    const bool moved = e->x != rec->x || e->y != rec->y;
    const bool resized = e->width != rec->width || e->height != rec->height;
    rec->x = e->x;
    rec->y = e->y;
    rec->width = e->width;
    rec->height = e->height;
    if (resized) window_event(data, WindowEvent::Kind::Resized);
    if (moved) {
        const int scale = gtk_widget_get_scale_factor(rec->window);
        WindowEvent event{WindowEvent::Kind::Moved, {}, false, e->x * scale, e->y * scale};
        link->impl->deliver_window_event(link->label, event);
    }
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    window_event(data, WindowEvent::Kind::Focused);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    window_event(data, WindowEvent::Kind::Unfocused);
    return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) { window_event(data, WindowEvent::Kind::ScaleChanged); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event{WindowEvent::Kind::CloseRequested, {}, false};
    link_of(data)->impl->deliver_window_event(link_of(data)->label, event);
    return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
    Link* link = link_of(data);
    Impl* impl = link->impl;
    auto it = impl->windows.find(link->label);
    if (it == impl->windows.end() || it->second->window != widget) return;
    impl->windows.erase(it);
    impl->publish_labels();
    window_event(data, WindowEvent::Kind::Destroyed);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    Link* link = link_of(data);
    WindowRecord* rec = link->impl->find(link->label);
    if (rec && !rec->dragging) {
        rec->dragging = true;
        window_event(data, WindowEvent::Kind::DragEnter);
    }
    return FALSE;  // the page sees the drag as well
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    Link* link = link_of(data);
    WindowRecord* rec = link->impl->find(link->label);
    if (rec && rec->dragging) {
        rec->dragging = false;
        window_event(data, WindowEvent::Kind::DragLeave);
    }
}

void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint,
                  gpointer data) {
    Link* link = link_of(data);
    if (WindowRecord* rec = link->impl->find(link->label)) rec->dragging = false;
    // A drag that began in one of this process's windows was started by a page, which may put any
    // file address into it: only drags from other programs carry the user's files.
    if (gtk_drag_get_source_widget(context)) return;
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (!uris) return;
    WindowEvent event{WindowEvent::Kind::Drop, {}, false};
    for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
            event.paths.emplace_back(path);
            g_free(path);
        }
    }
    g_strfreev(uris);
    if (!event.paths.empty()) link->impl->deliver_window_event(link->label, event);
}

void on_mouse_target(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer data) {
    Link* link = link_of(data);
    if (WindowRecord* rec = link->impl->find(link->label)) rec->pointer_on_link = webkit_hit_test_result_context_is_link(hit);
}

// A window whose page is its own handle: a press with the first button anywhere but on a link
// moves the window (the page does not see that press).
gboolean on_drag_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    Link* link = link_of(data);
    WindowRecord* rec = link->impl->find(link->label);
    if (!rec || e->type != GDK_BUTTON_PRESS || e->button != 1 || rec->pointer_on_link) return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(rec->window), static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    call_trace_mark(type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE ? "policy.response" : "policy.navigation");
    Impl* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);  // pages open no windows of their own
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !impl->hooks.navigation) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!impl->hooks.navigation(label_of(view), uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED && impl->hooks.page_load_started) {
        impl->hooks.page_load_started(label_of(view), uri ? uri : "");
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED || !impl->hooks.page_load) return;
    impl->hooks.page_load(label_of(view), uri ? uri : "");
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    if (deny_pointer_lock(request)) return TRUE;
    if (!impl->hooks.permission) return FALSE;
    using P = WebViewHooks::Permission;
    P kind;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const bool audio = webkit_user_media_permission_is_for_audio_device(media);
        const bool video = webkit_user_media_permission_is_for_video_device(media);
        if (webkit_user_media_permission_is_for_display_device(media)) {
            kind = P::ScreenCapture;
        } else if (audio && video) {
            kind = P::CameraAndMicrophone;
        } else {
            kind = audio ? P::Microphone : P::Camera;
        }
    } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
        kind = P::Location;
    } else {
        return FALSE;
    }
    switch (impl->hooks.permission(label_of(view), kind)) {
        case WebViewHooks::Decision::Allow:
            webkit_permission_request_allow(request);
            return TRUE;
        case WebViewHooks::Decision::Deny:
            webkit_permission_request_deny(request);
            return TRUE;
        case WebViewHooks::Decision::Default:
            return FALSE;
    }
    return FALSE;
}

// The screen wake lock of the main and picture-in-picture pages (the extension host page takes it for a
// shown frame; the frames themselves are not allowed the feature). Every other query keeps its default.
gboolean on_permission_state(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer) {
    const char* name = webkit_permission_state_query_get_name(query);
    if (!name || std::string_view(name) != "screen-wake-lock") return FALSE;
    const std::string label = label_of(view);
    if (label != "main" && !label.starts_with("pip-")) return FALSE;
    webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason why, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    using End = WebViewHooks::WebProcessEnd;
    const End reason = why == WEBKIT_WEB_PROCESS_CRASHED                   ? End::Crashed
                       : why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? End::MemoryLimit
                                                                         : End::Requested;
    const std::string label = label_of(view);
    bool reload = false;
    if (reason != End::Requested) {
        if (WindowRecord* rec = impl->find(label)) {
            // A page that brings its process down at once must not take the machine with it in a loop.
            const std::int64_t now = g_get_monotonic_time();
            const std::int64_t window_us =
                std::chrono::duration_cast<std::chrono::microseconds>(k_web_process_reload_window).count();
            std::erase_if(rec->reloads, [&](std::int64_t at) { return now - at >= window_us; });
            if (static_cast<int>(rec->reloads.size()) < k_web_process_reloads) {
                rec->reloads.push_back(now);
                reload = true;
            }
        }
    }
    if (impl->hooks.web_process_ended) impl->hooks.web_process_ended(label, reason, reload);
    if (reload) webkit_web_view_reload(view);
}

// The bar of a window's notice, above its page: dark teal, light text, a teal line below.
GtkWidget* banner_bar(const std::string& text) {
    static GtkCssProvider* css = [] {
        GtkCssProvider* p = gtk_css_provider_new();
        gtk_css_provider_load_from_data(p,
                                        "box.velorn-banner { background-color: #1E3A37; border-bottom: 1px solid #2DD4BF;"
                                        " padding: 4px 10px; }"
                                        " box.velorn-banner label { color: #E6E8EC; font-size: 12px; }",
                                        -1, nullptr);
        return p;
    }();
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    GtkStyleContext* style = gtk_widget_get_style_context(bar);
    gtk_style_context_add_class(style, "velorn-banner");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());  // plain text, never markup
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_tooltip_text(label, text.c_str());
    gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_box_set_center_widget(GTK_BOX(bar), label);
    gtk_widget_show_all(bar);
    return bar;
}

gboolean on_window_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer data) {
    link_of(data)->impl->print_in_window(link_of(data)->label, view, operation);
    return TRUE;
}

// No view of a window asks for a print dialog while one is open over it, nor within this long after
// one closed: a page that prints in a loop cannot keep the user in print dialogs.
constexpr auto k_print_gap = std::chrono::seconds(2);

}  // namespace

void Impl::print_in_window(const std::string& window, WebKitWebView* view, WebKitPrintOperation* operation) {
    WindowRecord* rec = find(window);
    // Outside content prints nothing: nothing of the application asks it to.
    if (!rec || rec->isolated) return;
    const auto now = std::chrono::steady_clock::now();
    if (rec->printing || (rec->printed && now - *rec->printed < k_print_gap)) return;  // refused
    rec->printing = true;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // The dialog runs its own loop until it closes; the window may go meanwhile.
    (void)webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
    if (WindowRecord* still = find(window)) {
        still->printing = false;
        still->printed = std::chrono::steady_clock::now();
    }
}

void Impl::connect_window_signals(WindowRecord& rec) {
    connect(rec.window, "configure-event", G_CALLBACK(on_configure), this, rec.label);
    connect(rec.window, "focus-in-event", G_CALLBACK(on_focus_in), this, rec.label);
    connect(rec.window, "focus-out-event", G_CALLBACK(on_focus_out), this, rec.label);
    connect(rec.window, "notify::scale-factor", G_CALLBACK(on_scale), this, rec.label);
    connect(rec.window, "delete-event", G_CALLBACK(on_delete), this, rec.label);
    connect(rec.window, "destroy", G_CALLBACK(on_destroy), this, rec.label);
}

void Impl::connect_webview_signals(WindowRecord& rec) {
    connect(rec.view, "drag-motion", G_CALLBACK(on_drag_motion), this, rec.label);
    connect(rec.view, "drag-leave", G_CALLBACK(on_drag_leave), this, rec.label);
    connect(rec.view, "drag-data-received", G_CALLBACK(on_drag_data), this, rec.label);
    g_signal_connect(rec.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(rec.view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(rec.view, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(rec.view, "query-permission-state", G_CALLBACK(on_permission_state), this);
    g_signal_connect(rec.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    connect(rec.view, "print", G_CALLBACK(on_window_print), this, rec.label);
}

ShellResult<> GtkShell::open_window(const WindowSpec& spec) {
    return call_on_gtk<void>(*m, [this, spec]() -> ShellResult<> {
        if (spec.label.empty()) return std::unexpected(std::string("a window needs a label"));
        if (m->windows.contains(spec.label)) {
            return std::unexpected("a window labelled " + spec.label + " exists already");
        }
        auto rec = std::make_unique<WindowRecord>();
        rec->label = spec.label;
        rec->isolated = spec.isolated;
        rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(rec->window);
        gtk_window_set_title(win, spec.title.c_str());
        gtk_window_set_default_size(win, spec.width, spec.height);
        gtk_window_set_decorated(win, spec.decorations);
        gtk_window_set_resizable(win, spec.resizable);
        gtk_window_set_keep_above(win, spec.always_on_top);
        if (spec.sticky) gtk_window_stick(win);
        gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
        gtk_window_set_accept_focus(win, spec.focusable);
        gtk_window_set_focus_on_map(win, spec.focusable && spec.focus_on_map);
        gtk_window_set_deletable(win, spec.closable);
        if (!spec.resizable) gtk_widget_set_size_request(rec->window, spec.width, spec.height);
        if (spec.min_width > 0 || spec.min_height > 0) {
            GdkGeometry geo{};
            geo.min_width = spec.min_width;
            geo.min_height = spec.min_height;
            gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
        }
        if (spec.x && spec.y) gtk_window_move(win, *spec.x, *spec.y);
        if (spec.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(rec->window);
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(rec->window, visual);
            gtk_widget_set_app_paintable(rec->window, TRUE);
        }
        if (spec.isolated) {
            WebKitWebContext* own = webkit_web_context_new_ephemeral();
            m->ask_for_downloads(own);  // outside content saves nothing unasked
            apply_network_road(own, spec.network);
            rec->view = WEBKIT_WEB_VIEW(g_object_new(
                WEBKIT_TYPE_WEB_VIEW, "web-context", own, "default-content-security-policy",
                spec.content_security_policy.empty() ? nullptr : spec.content_security_policy.c_str(), nullptr));
            g_object_unref(own);  // the view keeps its context
            // An element of outside content in full screen would cover the whole display, with no
            // notice and without the page's own warning banner.
            webkit_settings_set_enable_fullscreen(webkit_web_view_get_settings(rec->view), FALSE);
            m->set_view_settings(rec->view);
        } else {
            rec->view = m->new_web_view();
            m->install_ipc_message(rec->view);
        }
        // The application's pages sign in with tokens, never through the engine's dialog, which any
        // host a page shows a picture from could raise over them.
        g_signal_connect(rec->view, "authenticate", G_CALLBACK(cancel_authentication), nullptr);
        if (!spec.init_script.empty()) {
            WebKitUserScript* script =
                webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(rec->view), script);
            webkit_user_script_unref(script);
        }
        g_object_set_data_full(G_OBJECT(rec->view), "velorn-label", g_strdup(spec.label.c_str()), g_free);
        if (spec.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(rec->view, &clear);
        }
        rec->overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(rec->overlay), GTK_WIDGET(rec->view));
        if (spec.banner.empty()) {
            gtk_container_add(GTK_CONTAINER(rec->window), rec->overlay);
        } else {
            GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            gtk_box_pack_start(GTK_BOX(column), banner_bar(spec.banner), FALSE, FALSE, 0);
            gtk_box_pack_start(GTK_BOX(column), rec->overlay, TRUE, TRUE, 0);
            gtk_widget_show(column);
            gtk_container_add(GTK_CONTAINER(rec->window), column);
        }
        m->connect_window_signals(*rec);
        m->connect_webview_signals(*rec);
        if (spec.drag_anywhere) {
            connect(rec->view, "mouse-target-changed", G_CALLBACK(on_mouse_target), m.get(), spec.label);
            connect(rec->view, "button-press-event", G_CALLBACK(on_drag_press), m.get(), spec.label);
        }
        WindowRecord& kept = *rec;
        m->windows.emplace(spec.label, std::move(rec));
        m->publish_labels();
        if (m->hooks.ready) m->hooks.ready(spec.label);
        webkit_web_view_load_uri(kept.view, spec.url.c_str());
        gtk_widget_show(GTK_WIDGET(kept.view));
        gtk_widget_show(kept.overlay);
        if (spec.visible) gtk_widget_show(kept.window);
        return {};
    });
}

namespace {

// A window operation on the GTK thread; fails when no window has the label.
ShellResult<> with_window(GtkShell::Impl& m, const std::string& label,
                          std::function<void(WindowRecord&)> op) {
    return call_on_gtk<void>(m, [&m, label, op = std::move(op)]() -> ShellResult<> {
        WindowRecord* rec = m.find(label);
        if (!rec) return std::unexpected(no_window_text(label));
        op(*rec);
        return {};
    });
}

}  // namespace

ShellResult<> GtkShell::close_window(const std::string& label) {
    return with_window(*m, label, [](WindowRecord& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

ShellResult<> GtkShell::show_window(const std::string& label) {
    return with_window(*m, label, [](WindowRecord& w) { gtk_widget_show(w.window); });
}

ShellResult<> GtkShell::hide_window(const std::string& label) {
    return with_window(*m, label, [](WindowRecord& w) { gtk_widget_hide(w.window); });
}

ShellResult<> GtkShell::unminimize_window(const std::string& label) {
    return with_window(*m, label, [](WindowRecord& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

ShellResult<> GtkShell::focus_window(const std::string& label) {
    return with_window(*m, label, [](WindowRecord& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

ShellResult<> GtkShell::set_window_title(const std::string& label, const std::string& title) {
    return with_window(
        *m, label, [title](WindowRecord& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
}

ShellResult<> GtkShell::set_always_on_top(const std::string& label, bool on) {
    return with_window(*m, label,
                       [on](WindowRecord& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
}

ShellResult<bool> GtkShell::is_visible(const std::string& label) const {
    return call_on_gtk<bool>(*m, [this, label]() -> ShellResult<bool> {
        WindowRecord* rec = m->find(label);
        if (!rec) return std::unexpected(no_window_text(label));
        return gtk_widget_get_visible(rec->window) != FALSE;
    });
}

ShellResult<bool> GtkShell::is_focused(const std::string& label) const {
    return call_on_gtk<bool>(*m, [this, label]() -> ShellResult<bool> {
        WindowRecord* rec = m->find(label);
        if (!rec) return std::unexpected(no_window_text(label));
        return gtk_window_is_active(GTK_WINDOW(rec->window)) != FALSE;
    });
}

ShellResult<bool> GtkShell::is_minimized(const std::string& label) const {
    return call_on_gtk<bool>(*m, [this, label]() -> ShellResult<bool> {
        WindowRecord* rec = m->find(label);
        if (!rec) return std::unexpected(no_window_text(label));
        GdkWindow* gdk = gtk_widget_get_window(rec->window);
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

ShellResult<> GtkShell::destroy_window(const std::string& label) {
    return with_window(*m, label, [](WindowRecord& w) { gtk_widget_destroy(w.window); });
}

ShellResult<> GtkShell::set_fixed_size(const std::string& label, int width, int height) {
    return with_window(*m, label, [width, height](WindowRecord& w) {
        GtkWindow* win = GTK_WINDOW(w.window);
        GdkGeometry geo{};
        geo.min_width = geo.max_width = width;
        geo.min_height = geo.max_height = height;
        gtk_window_set_geometry_hints(win, nullptr, &geo, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_widget_set_size_request(w.window, width, height);
        gtk_window_resize(win, width, height);
    });
}

ShellResult<> GtkShell::move_window(const std::string& label, int x, int y) {
    return with_window(*m, label, [x, y](WindowRecord& w) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
        gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
    });
}

ShellResult<> GtkShell::set_fullscreen(const std::string& label, bool on) {
    return with_window(*m, label, [on](WindowRecord& w) {
        on ? gtk_window_fullscreen(GTK_WINDOW(w.window)) : gtk_window_unfullscreen(GTK_WINDOW(w.window));
    });
}

ShellResult<> GtkShell::set_decorated(const std::string& label, bool on) {
    return with_window(*m, label, [on](WindowRecord& w) { gtk_window_set_decorated(GTK_WINDOW(w.window), on); });
}

ShellResult<> GtkShell::resize_window(const std::string& label, int width, int height) {
    return with_window(*m, label, [width, height](WindowRecord& w) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
        gtk_window_resize(GTK_WINDOW(w.window), std::max(1, width / scale), std::max(1, height / scale));
    });
}

ShellResult<WindowGeometry> GtkShell::window_geometry(const std::string& label) const {
    return call_on_gtk<WindowGeometry>(*m, [this, label]() -> ShellResult<WindowGeometry> {
        WindowRecord* rec = m->find(label);
        if (!rec) return std::unexpected(no_window_text(label));
        GtkWindow* win = GTK_WINDOW(rec->window);
        const int scale = std::max(1, gtk_widget_get_scale_factor(rec->window));
        WindowGeometry g;
        gtk_window_get_position(win, &g.x, &g.y);
        gtk_window_get_size(win, &g.width, &g.height);
        g.x *= scale;
        g.y *= scale;
        g.width *= scale;
        g.height *= scale;
        g.decorated = gtk_window_get_decorated(win) != FALSE;
        g.scale = scale;
        return g;
    });
}

std::vector<MonitorInfo> GtkShell::monitors() const {
    auto answer = call_on_gtk<std::vector<MonitorInfo>>(*m, []() -> ShellResult<std::vector<MonitorInfo>> {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* mon = gdk_display_get_monitor(display, i);
            GdkRectangle r{};
            gdk_monitor_get_geometry(mon, &r);
            const int scale = std::max(1, gdk_monitor_get_scale_factor(mon));
            const char* model = gdk_monitor_get_model(mon);
            out.push_back({r.x * scale, r.y * scale, r.width * scale, r.height * scale, scale, mon == primary,
                           model && *model ? std::optional<std::string>(model) : std::nullopt});
        }
        return out;
    });
    return answer ? std::move(*answer) : std::vector<MonitorInfo>{};
}

ShellResult<> GtkShell::run_script(const std::string& label, const std::string& script) {
    return with_window(*m, label, [script](WindowRecord& w) {
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

bool GtkShell::has_window(const std::string& label) const {
    std::lock_guard lock(m->labels_mutex);
    return std::find(m->labels.begin(), m->labels.end(), label) != m->labels.end();
}

std::vector<std::string> GtkShell::window_labels() const {
    std::lock_guard lock(m->labels_mutex);
    return m->labels;
}

std::vector<std::string> GtkShell::webview_labels() const {
    std::lock_guard lock(m->labels_mutex);
    auto out = m->labels;
    for (const auto& [label, parent] : m->child_parents) out.push_back(label);
    return out;
}


namespace {
std::string event_script(const std::string& event, const std::string& payload_json) {
    return "window.__velornEvent && window.__velornEvent(" + json_string_literal(event) + ", " +
           (payload_json.empty() ? std::string("null") : payload_json) + ");";
}

// One emit_then: `taken` runs when the last page it reached has finished running the script.
struct EventDelivery {
    std::size_t waiting = 0;
    std::function<void()> taken;
};

void on_event_run(GObject* view, GAsyncResult* result, gpointer data) {
    auto* delivery = static_cast<std::shared_ptr<EventDelivery>*>(data);
    // An error (the page threw, went away or its process ended) counts as taken: nothing more will come.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    if (--(*delivery)->waiting == 0 && (*delivery)->taken) std::exchange((*delivery)->taken, nullptr)();
    delete delivery;
}

// Events are the front end's: a window of outside content gets none, whatever the target, since its
// page could read every one.
bool event_reaches(const EventTarget& target, const WindowRecord& rec) {
    return !rec.isolated && target.matches(rec.label);
}
}  // namespace

void GtkShell::emit(const EventTarget& target, const std::string& event, const std::string& payload_json) {
    on_gtk(*m, [this, target, script = event_script(event, payload_json)] {
        for (auto& [label, rec] : m->windows) {
            if (!event_reaches(target, *rec)) continue;
            webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
        }
    });
}

void GtkShell::emit_then(const EventTarget& target, const std::string& event, const std::string& payload_json,
                         std::function<void()> taken) {
    on_gtk(*m, [this, target, script = event_script(event, payload_json), taken = std::move(taken)]() mutable {
        auto delivery = std::make_shared<EventDelivery>();
        delivery->taken = std::move(taken);
        for (auto& [label, rec] : m->windows) {
            if (event_reaches(target, *rec)) ++delivery->waiting;
        }
        if (delivery->waiting == 0) {
            if (delivery->taken) delivery->taken();
            return;
        }
        for (auto& [label, rec] : m->windows) {
            if (!event_reaches(target, *rec)) continue;
            webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, on_event_run,
                                                new std::shared_ptr<EventDelivery>(delivery));
        }
    });
}

}  // namespace velorn::shell
