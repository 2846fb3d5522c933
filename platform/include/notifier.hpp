#pragma once
// Desktop notifications.

#include <functional>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::platform {

struct Notification {
    std::string title;
    std::string body;
    std::optional<std::string> icon_name;  // a themed icon name ("dialog-information")

    bool operator==(const Notification&) const = default;
};

class Notifier {
public:
    virtual ~Notifier() = default;

    using Done = std::function<void(Result<>)>;

    // Any thread; never blocks. `done` (may be empty) runs once on the notifier's own thread (the test
    // double: on the caller's thread before the call returns) and must not block. It gets an error
    // with code "unavailable" when no notification server answers, "notification_failed" when the
    // server refuses.
    virtual void show(Notification notification, Done done) = 0;
};

}  // namespace velorn::platform
