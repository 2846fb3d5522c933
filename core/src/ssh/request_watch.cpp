#include "core/src/ssh/request_watch.hpp"

#include <sys/socket.h>

namespace velorn::core::ssh {

Result<std::unique_ptr<RequestWatch>> RequestWatch::start(int socket, std::chrono::milliseconds limit) {
    std::unique_ptr<RequestWatch> watch(new RequestWatch(socket, limit));
    watch->m_thread = VL_TRY(NamedThread::spawn("sftp-watch", [w = watch.get()] { w->run(); }));
    return watch;
}

RequestWatch::~RequestWatch() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool RequestWatch::fired() const {
    std::lock_guard lock(m_mutex);
    return m_fired;
}

void RequestWatch::arm() {
    bool was_idle = false;
    {
        std::lock_guard lock(m_mutex);
        was_idle = !m_deadline;
        m_deadline = std::chrono::steady_clock::now() + m_limit;
    }
    // A renewal only moves the deadline later: the watch finds that when it wakes at the old one, so
    // the thousands of answers of a transfer never wake it. Only a wait that starts needs it to look.
    if (was_idle) m_changed.notify_all();
}

void RequestWatch::disarm() {
    std::lock_guard lock(m_mutex);
    m_deadline.reset();
}

void RequestWatch::run() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (!m_deadline) {
            m_changed.wait(lock);
            continue;
        }
        const auto deadline = *m_deadline;
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && m_deadline &&
            std::chrono::steady_clock::now() >= *m_deadline) {
            m_fired = true;
            m_deadline.reset();
            (void)::shutdown(m_socket, SHUT_RDWR);
        }
    }
}

}  // namespace velorn::core::ssh
