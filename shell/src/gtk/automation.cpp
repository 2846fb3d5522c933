// WebDriver automation, only when the shell was asked for it: the web context accepts automation
// sessions, every web view is created under automation control, and a session's browsing context is
// the main window's view.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/src/gtk/impl.hpp"

namespace velorn::shell {
namespace {

using Impl = GtkShell::Impl;

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    WindowRecord* rec = impl->find("main");
    return rec ? rec->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(impl->options.automation_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->options.automation_name.c_str());
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), impl);
    if (impl->automation) g_object_unref(impl->automation);
    impl->automation = WEBKIT_AUTOMATION_SESSION(g_object_ref(session));
}

// The driver closes a browsing context through the view: close its window as the user would, so the
// window's own rules apply.
void on_view_close(WebKitWebView* view, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    if (WindowRecord* rec = impl->find(label_of(view))) gtk_window_close(GTK_WINDOW(rec->window));
}

// Where a test harness plays the online service on loopback under a name of its own, the pages reach it
// as the native side does: VELORN_AUTOMATION_PAGE_PROXY names the proxy (http://127.0.0.1:PORT) the
// pages' requests take, and VELORN_AUTOMATION_PAGE_CERT ("HOST=FILE") the one certificate accepted for
// that host. Read only under automation; nothing else changes for the pages.
// The proxy it names, or "".
std::string page_road(WebKitWebContext* context) {
    std::string named;
    if (const char* proxy = std::getenv("VELORN_AUTOMATION_PAGE_PROXY"); proxy && *proxy) {
        named = proxy;
        WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
        webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                               WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
    }
    if (const char* cert = std::getenv("VELORN_AUTOMATION_PAGE_CERT"); cert && *cert) {
        const std::string spec(cert);
        const auto eq = spec.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "[velorn] VELORN_AUTOMATION_PAGE_CERT: HOST=FILE expected\n");
            return named;
        }
        GError* error = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(spec.substr(eq + 1).c_str(), &error);
        if (!certificate) {
            std::fprintf(stderr, "[velorn] VELORN_AUTOMATION_PAGE_CERT: %s\n", error ? error->message : "?");
            if (error) g_error_free(error);
            return named;
        }
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, spec.substr(0, eq).c_str());
        g_object_unref(certificate);
    }
    return named;
}

}  // namespace

void Impl::allow_automation() {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    page_proxy = page_road(context);
}

WebKitWebView* Impl::new_web_view() {
    if (!options.automation) {
        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
        set_view_settings(view);
        return view;
    }
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", TRUE, nullptr));
    set_view_settings(view);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    return view;
}

void Impl::set_view_settings(WebKitWebView* view) const {
    hold_speculative_loads(view);
    if (!options.software_gl) return;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace velorn::shell
