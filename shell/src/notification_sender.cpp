#include "shell/src/notification_sender.hpp"

#include <libnotify/notify.h>

#include <cstring>

namespace velorn::shell {

namespace {

bool server_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

NotificationSender::NotificationSender(std::string app_name, std::string icon_name)
    : m_app_name(std::move(app_name)), m_icon_name(std::move(icon_name)) {}

NotificationSender::~NotificationSender() {
    if (m_inited) notify_uninit();
}

bool NotificationSender::show(const std::string& title, const std::string& body) {
    if (send(title, body)) return true;
    // libnotify keeps the connection to the service it first reached; a service that restarted since
    // is reached only through a new one.
    if (m_inited) notify_uninit();
    m_inited = false;
    return send(title, body);
}

bool NotificationSender::send(const std::string& title, const std::string& body) {
    if (!m_inited) m_inited = notify_init(m_app_name.empty() ? "velorn" : m_app_name.c_str());
    if (!m_inited) return false;
    std::string text = body;
    if (server_reads_markup()) {
        gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        text = escaped;
        g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(),
                                                    m_icon_name.empty() ? nullptr : m_icon_name.c_str());
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    if (error) g_error_free(error);
    g_object_unref(n);
    return shown;
}

}  // namespace velorn::shell
