#pragma once
// Notifications to the desktop's notification service (org.freedesktop.Notifications on the session
// bus), all from one thread. A body is plain text: for a service that reads markup in bodies
// ("body-markup" among its capabilities, asked before each notification, as the service may be
// replaced meanwhile) it is escaped, so a "<" or "&" in it shows as it is.

#include <chrono>
#include <string>

namespace velorn::shell {

class NotificationSender {
  public:
    NotificationSender(std::string app_name, std::string icon_name);
    NotificationSender(const NotificationSender&) = delete;
    NotificationSender& operator=(const NotificationSender&) = delete;

    // False when the service could not be reached (a desktop without one drops the notification). A
    // failed send is tried once more, as the service may have restarted; one the service held past the
    // wait is not (a hung service costs one wait, not two).
    bool show(const std::string& title, const std::string& body);

    // How long one call to the service may take before it counts as held; zero (the default) is the
    // bus's own wait (25 s).
    void set_call_wait(std::chrono::milliseconds wait) { m_call_wait = wait; }

    enum class Outcome { Shown, TimedOut, Failed };

  private:
    Outcome send(const std::string& title, const std::string& body);

    std::string m_app_name;
    std::string m_icon_name;
    std::chrono::milliseconds m_call_wait{0};
};

}  // namespace velorn::shell
