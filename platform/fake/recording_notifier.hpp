#pragma once
// Records the notifications shown; answers on the caller's thread before the call returns.

#include <mutex>
#include <vector>

#include "platform/include/notifier.hpp"

namespace velorn::platform {

class RecordingNotifier final : public Notifier {
public:
    void show(Notification notification, Done done) override;

    // Every notification asked for, in order, whether or not it was shown.
    std::vector<Notification> shown() const;
    // Answers every later call with `error` (none: show again), as a desktop without a server would.
    void fail_with(std::optional<Error> error);

private:
    mutable std::mutex m_mutex;
    std::vector<Notification> m_shown;  // under m_mutex
    std::optional<Error> m_error;       // under m_mutex
};

}  // namespace velorn::platform
