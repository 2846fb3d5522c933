#pragma once
// Notifications to the desktop's notification service (libnotify), all from one thread. A body is plain
// text: for a service that reads markup in bodies ("body-markup" among its capabilities, asked before
// each notification, as the service may be replaced meanwhile) it is escaped, so a "<" or "&" in it
// shows as it is.

#include <string>

namespace velorn::shell {

class NotificationSender {
  public:
    NotificationSender(std::string app_name, std::string icon_name);
    ~NotificationSender();
    NotificationSender(const NotificationSender&) = delete;
    NotificationSender& operator=(const NotificationSender&) = delete;

    // False when the service could not be reached (a desktop without one drops the notification). A
    // failed send is tried once more on a new connection, as the service may have restarted.
    bool show(const std::string& title, const std::string& body);

  private:
    bool send(const std::string& title, const std::string& body);

    std::string m_app_name;
    std::string m_icon_name;
    bool m_inited = false;
};

}  // namespace velorn::shell
