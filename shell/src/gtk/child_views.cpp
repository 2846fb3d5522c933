// Child web views: a view laid over a window's page in the window's overlay, with a web context and a
// data folder of its own, its navigations and new-window requests decided by the application.

#include <glib/gstdio.h>

#include <algorithm>

#include "shell/src/gtk/impl.hpp"

namespace velorn::shell {
namespace {

using Impl = GtkShell::Impl;

struct ChildLink {
    Impl* impl;
    std::string label;
};

ChildRecord* child_of(gpointer data) {
    auto* link = static_cast<ChildLink*>(data);
    return link->impl->find_child(link->label);
}

void connect_child(gpointer instance, const char* signal, GCallback cb, Impl* impl, const std::string& label) {
    g_signal_connect_data(
        instance, signal, cb, new ChildLink{impl, label},
        [](gpointer data, GClosure*) { delete static_cast<ChildLink*>(data); }, GConnectFlags{});
}

std::string request_uri(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri ? uri : "";
}

gboolean on_child_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
    ChildRecord* rec = child_of(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = request_uri(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        if (rec && rec->new_window) rec->new_window(uri);
        return TRUE;
    }
    if (!rec || (rec->navigation && !rec->navigation(uri))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Every other request keeps the engine's answer for it, a denial.
gboolean on_child_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    return deny_pointer_lock(request) ? TRUE : FALSE;
}

// A page's window.open that reaches "create" without a policy decision: still no window.
GtkWidget* on_child_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    if (ChildRecord* rec = child_of(data); rec && rec->new_window) rec->new_window(request_uri(action));
    return nullptr;
}

gboolean on_child_print(WebKitWebView* view, WebKitPrintOperation* operation, gpointer data) {
    auto* link = static_cast<ChildLink*>(data);
    if (ChildRecord* rec = child_of(data)) link->impl->print_in_window(rec->parent, view, operation);
    return TRUE;
}

void on_child_destroy(GtkWidget* widget, gpointer data) {
    auto* link = static_cast<ChildLink*>(data);
    auto it = link->impl->children.find(link->label);
    if (it == link->impl->children.end() || GTK_WIDGET(it->second->view) != widget) return;
    link->impl->children.erase(it);
    link->impl->publish_labels();
}

ShellResult<> with_child(Impl& m, const std::string& label, std::function<void(ChildRecord&)> op) {
    return call_on_gtk<void>(m, [&m, label, op = std::move(op)]() -> ShellResult<> {
        ChildRecord* rec = m.find_child(label);
        if (!rec) return std::unexpected("no web view labelled " + label);
        op(*rec);
        return {};
    });
}

// A child view's place in its overlay, kept on the view. The overlay's own placing goes by the view's
// natural size, which the engine takes from the size its page was last laid out at: a view placed again
// would keep its old size (never smaller, and never larger than the page's last layout).
constexpr const char* k_place_key = "velorn-place";

void place(WebKitWebView* view, int x, int y, int width, int height) {
    GtkWidget* w = GTK_WIDGET(view);
    auto* rect = new GdkRectangle{std::max(0, x), std::max(0, y), std::max(1, width), std::max(1, height)};
    g_object_set_data_full(G_OBJECT(w), k_place_key, rect, [](gpointer p) { delete static_cast<GdkRectangle*>(p); });
    gtk_widget_set_halign(w, GTK_ALIGN_FILL);
    gtk_widget_set_valign(w, GTK_ALIGN_FILL);
    gtk_widget_queue_resize(w);
}

// The overlay asks where each of its views goes: a child view goes exactly where it was placed.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    auto* rect = static_cast<GdkRectangle*>(g_object_get_data(G_OBJECT(widget), k_place_key));
    if (!rect) return FALSE;
    *allocation = *rect;
    return TRUE;
}

void place_children_of(GtkWidget* overlay) {
    if (g_object_get_data(G_OBJECT(overlay), "velorn-places")) return;
    g_object_set_data(G_OBJECT(overlay), "velorn-places", GINT_TO_POINTER(1));
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
}

}  // namespace

ShellResult<> GtkShell::add_child_webview(const ChildViewSpec& spec) {
    return call_on_gtk<void>(*m, [this, spec]() -> ShellResult<> {
        WindowRecord* parent = m->find(spec.parent);
        if (!parent) return std::unexpected(no_window_text(spec.parent));
        if (spec.label.empty() || m->windows.contains(spec.label) || m->children.contains(spec.label))
            return std::unexpected("a web view labelled " + spec.label + " exists already");
        if (spec.data_dir.empty()) return std::unexpected(std::string("a child web view needs a data folder"));
        if (g_mkdir_with_parents(spec.data_dir.c_str(), 0700) != 0)
            return std::unexpected("cannot make the folder " + spec.data_dir);
        const std::string cache = spec.data_dir + "/cache";
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", spec.data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        m->ask_for_downloads(context);  // the page saves nothing unasked
        apply_network_road(context, spec.network);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        for (const auto& scheme : spec.schemes) {
            if (!m->schemes.contains(scheme)) continue;
            webkit_web_context_register_uri_scheme(context, scheme.c_str(), &Impl::on_scheme_request, m.get(), nullptr);
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        }
        auto rec = std::make_unique<ChildRecord>();
        rec->label = spec.label;
        rec->parent = spec.parent;
        rec->navigation = spec.navigation;
        rec->new_window = spec.new_window;
        rec->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
        g_object_unref(context);  // the view keeps its context
        WebKitSettings* settings = webkit_web_view_get_settings(rec->view);
        // Every window request reaches the new-window handler (which never opens one), not the engine's
        // pop-up blocker.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        m->set_view_settings(rec->view);
        g_object_set_data_full(G_OBJECT(rec->view), "velorn-label", g_strdup(spec.label.c_str()), g_free);
        place(rec->view, spec.x, spec.y, spec.width, spec.height);
        connect_child(rec->view, "decide-policy", G_CALLBACK(on_child_policy), m.get(), spec.label);
        connect_child(rec->view, "create", G_CALLBACK(on_child_create), m.get(), spec.label);
        connect_child(rec->view, "print", G_CALLBACK(on_child_print), m.get(), spec.label);
        g_signal_connect(rec->view, "permission-request", G_CALLBACK(on_child_permission), nullptr);
        g_signal_connect(rec->view, "authenticate", G_CALLBACK(cancel_authentication), nullptr);
        connect_child(rec->view, "destroy", G_CALLBACK(on_child_destroy), m.get(), spec.label);
        WebKitWebView* view = rec->view;
        m->children.emplace(spec.label, std::move(rec));
        m->publish_labels();
        place_children_of(parent->overlay);
        gtk_overlay_add_overlay(GTK_OVERLAY(parent->overlay), GTK_WIDGET(view));
        webkit_web_view_load_uri(view, spec.url.c_str());
        gtk_widget_show(GTK_WIDGET(view));
        return {};
    });
}

ShellResult<> GtkShell::place_webview(const std::string& label, int x, int y, int width, int height) {
    return with_child(*m, label, [=](ChildRecord& c) { place(c.view, x, y, width, height); });
}

ShellResult<> GtkShell::show_webview(const std::string& label) {
    if (has_window(label)) {
        return call_on_gtk<void>(*m, [this, label]() -> ShellResult<> {
            if (WindowRecord* rec = m->find(label)) gtk_widget_show(GTK_WIDGET(rec->view));
            return {};
        });
    }
    return with_child(*m, label, [](ChildRecord& c) { gtk_widget_show(GTK_WIDGET(c.view)); });
}

ShellResult<> GtkShell::hide_webview(const std::string& label) {
    return call_on_gtk<void>(*m, [this, label]() -> ShellResult<> {
        if (WindowRecord* rec = m->find(label)) {
            gtk_widget_hide(GTK_WIDGET(rec->view));
        } else if (ChildRecord* child = m->find_child(label)) {
            gtk_widget_hide(GTK_WIDGET(child->view));
        } else {
            return std::unexpected("no web view labelled " + label);
        }
        return {};
    });
}

ShellResult<> GtkShell::load_webview(const std::string& label, const std::string& url) {
    return call_on_gtk<void>(*m, [this, label, url]() -> ShellResult<> {
        if (WindowRecord* rec = m->find(label)) {
            webkit_web_view_load_uri(rec->view, url.c_str());
        } else if (ChildRecord* child = m->find_child(label)) {
            webkit_web_view_load_uri(child->view, url.c_str());
        } else {
            return std::unexpected("no web view labelled " + label);
        }
        return {};
    });
}

ShellResult<> GtkShell::close_webview(const std::string& label) {
    return with_child(*m, label, [](ChildRecord& c) { gtk_widget_destroy(GTK_WIDGET(c.view)); });
}

std::optional<std::string> GtkShell::webview_window(const std::string& label) const {
    std::lock_guard lock(m->labels_mutex);
    if (std::find(m->labels.begin(), m->labels.end(), label) != m->labels.end()) return label;
    auto it = m->child_parents.find(label);
    if (it == m->child_parents.end()) return std::nullopt;
    return it->second;
}

ShellResult<double> GtkShell::scale_factor(const std::string& label) const {
    return call_on_gtk<double>(*m, [this, label]() -> ShellResult<double> {
        WindowRecord* rec = m->find(label);
        if (!rec) return std::unexpected(no_window_text(label));
        return static_cast<double>(gtk_widget_get_scale_factor(rec->window));
    });
}

}  // namespace velorn::shell
