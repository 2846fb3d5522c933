// Notifications through the desktop's notification service (libnotify), shown from their own thread
// because the service may answer slowly or not at all.

#include <libnotify/notify.h>

#include "shell/src/gtk_impl.hpp"

namespace velorn::shell {

void GtkShell::Impl::notify_loop() {
    bool inited = false;
    while (true) {
        std::pair<std::string, std::string> next;
        {
            std::unique_lock lock(notify_mutex);
            notify_wake.wait(lock, [&] { return notify_stopping || !notify_queue.empty(); });
            if (notify_stopping) break;
            next = std::move(notify_queue.front());
            notify_queue.pop_front();
        }
        if (!inited) inited = notify_init(options.app_name.empty() ? "velorn" : options.app_name.c_str());
        if (!inited) continue;
        NotifyNotification* n =
            notify_notification_new(next.first.c_str(), next.second.c_str(),
                                    options.icon_name.empty() ? nullptr : options.icon_name.c_str());
        GError* error = nullptr;
        notify_notification_show(n, &error);  // a desktop without the service drops it
        if (error) g_error_free(error);
        g_object_unref(n);
    }
    if (inited) notify_uninit();
}

ShellResult<> GtkShell::notify(const std::string& title, const std::string& body) {
    {
        std::lock_guard lock(m->notify_mutex);
        if (m->notify_stopping) return std::unexpected(std::string("the shell is stopping"));
        m->notify_queue.emplace_back(title, body);
    }
    m->notify_wake.notify_one();
    return {};
}

}  // namespace velorn::shell
