#include "platform/fake/recording_notifier.hpp"

namespace velorn::platform {

void RecordingNotifier::show(Notification notification, Done done) {
    Result<> answer;
    {
        std::lock_guard lock(m_mutex);
        m_shown.push_back(std::move(notification));
        if (m_error) answer = std::unexpected(*m_error);
    }
    if (done) done(std::move(answer));
}

std::vector<Notification> RecordingNotifier::shown() const {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

void RecordingNotifier::fail_with(std::optional<Error> error) {
    std::lock_guard lock(m_mutex);
    m_error = std::move(error);
}

}  // namespace velorn::platform
