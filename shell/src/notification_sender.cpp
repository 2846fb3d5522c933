#include "shell/src/notification_sender.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstring>

namespace velorn::shell {

namespace {

// The service held the call past the wait: asking again would only wait as long once more.
bool timed_out(const GError* error) {
    return error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT));
}

// Whether the service may read markup in bodies: yes unless its answer leaves it out. A timeout when
// it holds the question. (libnotify's own question hides why it failed.)
NotificationSender::Outcome ask_markup(bool& markup) {
    markup = true;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return NotificationSender::Outcome::Failed;
    }
    GVariant* caps = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                 "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                                 G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (!caps) {
        const bool late = timed_out(error);
        g_error_free(error);
        return late ? NotificationSender::Outcome::TimedOut : NotificationSender::Outcome::Failed;
    }
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(caps, "(as)", &names);
    markup = false;
    while (g_variant_iter_loop(names, "&s", &name))
        if (std::strcmp(name, "body-markup") == 0) markup = true;
    g_variant_iter_free(names);
    g_variant_unref(caps);
    return NotificationSender::Outcome::Shown;
}

}  // namespace

NotificationSender::NotificationSender(std::string app_name, std::string icon_name)
    : m_app_name(std::move(app_name)), m_icon_name(std::move(icon_name)) {}

NotificationSender::~NotificationSender() {
    if (m_inited) notify_uninit();
}

bool NotificationSender::show(const std::string& title, const std::string& body) {
    const Outcome first = send(title, body);
    if (first == Outcome::Shown) return true;
    // A service that holds the call is not asked again at once: that would cost a second wait.
    if (first == Outcome::TimedOut) return false;
    // libnotify keeps the connection to the service it first reached; a service that restarted since
    // is reached only through a new one.
    if (m_inited) notify_uninit();
    m_inited = false;
    return send(title, body) == Outcome::Shown;
}

NotificationSender::Outcome NotificationSender::send(const std::string& title, const std::string& body) {
    if (!m_inited) m_inited = notify_init(m_app_name.empty() ? "velorn" : m_app_name.c_str());
    if (!m_inited) return Outcome::Failed;
    bool markup = true;
    // A service that cannot answer this (not running, just replaced) may still take the notification,
    // and may read markup.
    if (ask_markup(markup) == Outcome::TimedOut) return Outcome::TimedOut;
    std::string text = body;
    if (markup) {
        gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        text = escaped;
        g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(),
                                                    m_icon_name.empty() ? nullptr : m_icon_name.c_str());
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    const bool late = timed_out(error);
    if (error) g_error_free(error);
    g_object_unref(n);
    if (shown) return Outcome::Shown;
    return late ? Outcome::TimedOut : Outcome::Failed;
}

}  // namespace velorn::shell
