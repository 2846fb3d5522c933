// Notifications through the desktop's notification service, shown from their own thread
// because the service may answer slowly or not at all.

#include "shell/src/gtk/impl.hpp"
#include "shell/src/notification_sender.hpp"

namespace velorn::shell {

void GtkShell::Impl::notify_loop() {
    NotificationSender sender(options.app_name, options.icon_name);
    while (true) {
        std::pair<std::string, std::string> next;
        {
            std::unique_lock lock(notify_mutex);
            notify_wake.wait(lock, [&] { return notify_stopping || !notify_queue.empty(); });
            if (notify_stopping) break;
            next = std::move(notify_queue.front());
            notify_queue.pop_front();
        }
        sender.show(next.first, next.second);
    }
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
