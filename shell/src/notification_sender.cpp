#include "shell/src/notification_sender.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstring>

namespace velorn::shell {

namespace {

constexpr const char* k_name = "org.freedesktop.Notifications";
constexpr const char* k_path = "/org/freedesktop/Notifications";

// The service held the call past the wait: asking again would only wait as long once more.
bool timed_out(const GError* error) {
    return error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT));
}

// One call to the service; its answer, or nullptr with the outcome.
GVariant* call(GDBusConnection* bus, const char* method, GVariant* args, const GVariantType* reply, int wait_ms,
               NotificationSender::Outcome& outcome) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, k_name, k_path, k_name, method, args, reply,
                                                   G_DBUS_CALL_FLAGS_NONE, wait_ms, nullptr, &error);
    if (answer) {
        outcome = NotificationSender::Outcome::Shown;
        return answer;
    }
    outcome = timed_out(error) ? NotificationSender::Outcome::TimedOut : NotificationSender::Outcome::Failed;
    g_error_free(error);
    return nullptr;
}

// Whether the service may read markup in bodies: yes unless its answer leaves it out. A timeout when
// it holds the question.
NotificationSender::Outcome ask_markup(GDBusConnection* bus, int wait_ms, bool& markup) {
    markup = true;
    NotificationSender::Outcome outcome;
    GVariant* caps = call(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), wait_ms, outcome);
    if (!caps) return outcome;
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(caps, "(as)", &names);
    markup = false;
    while (g_variant_iter_loop(names, "&s", &name))
        if (std::strcmp(name, "body-markup") == 0) markup = true;
    g_variant_iter_free(names);
    g_variant_unref(caps);
    return outcome;
}

}  // namespace

NotificationSender::NotificationSender(std::string app_name, std::string icon_name)
    : m_app_name(std::move(app_name)), m_icon_name(std::move(icon_name)) {}

bool NotificationSender::show(const std::string& title, const std::string& body) {
    const Outcome first = send(title, body);
    if (first == Outcome::Shown) return true;
    // A service that holds the call is not asked again at once: that would cost a second wait.
    if (first == Outcome::TimedOut) return false;
    return send(title, body) == Outcome::Shown;
}

NotificationSender::Outcome NotificationSender::send(const std::string& title, const std::string& body) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return Outcome::Failed;
    }
    const int wait_ms = m_call_wait.count() > 0 ? static_cast<int>(m_call_wait.count()) : -1;
    bool markup = true;
    // A service that cannot answer this (not running, just replaced) may still take the notification,
    // and may read markup.
    if (ask_markup(bus, wait_ms, markup) == Outcome::TimedOut) {
        g_object_unref(bus);
        return Outcome::TimedOut;
    }
    std::string text = body;
    if (markup) {
        gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        text = escaped;
        g_free(escaped);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(static_cast<gint64>(::getpid())));
    // Not replacing an earlier one (0), no actions, the service's own expiry (-1).
    const gchar* const no_actions[] = {nullptr};
    GVariant* args = g_variant_new("(susss^asa{sv}i)", m_app_name.empty() ? "velorn" : m_app_name.c_str(), 0u,
                                   m_icon_name.c_str(), title.c_str(), text.c_str(), no_actions, &hints, -1);
    Outcome outcome;
    GVariant* id = call(bus, "Notify", args, G_VARIANT_TYPE("(u)"), wait_ms, outcome);
    if (id) g_variant_unref(id);
    g_object_unref(bus);
    return outcome;
}

}  // namespace velorn::shell
