#pragma once
// Notifications through libnotify, on a thread of their own: libnotify's calls block on the session
// bus and its state is not shared between threads.

#include <memory>
#include <string>

#include "platform/include/notifier.hpp"

namespace velorn::platform {

class LibnotifyNotifier final : public Notifier {
public:
    // Starts the notifier thread. `app_name` is how the notification server names the sender. Make one
    // per process: libnotify keeps its connection process-wide.
    static Result<std::unique_ptr<LibnotifyNotifier>> open(std::string app_name);
    // Stops the thread; notifications not yet sent are answered "unavailable".
    ~LibnotifyNotifier() override;

    void show(Notification notification, Done done) override;

private:
    struct Impl;
    explicit LibnotifyNotifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace velorn::platform
