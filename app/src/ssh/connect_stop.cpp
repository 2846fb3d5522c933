#include "app/src/ssh/connect_stop.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace velorn::app::ssh {

ConnectStop::~ConnectStop() {
    if (m_socket >= 0) ::close(m_socket);
}

bool ConnectStop::stopped() const {
    std::lock_guard lock(m_mutex);
    return m_marked;
}

void ConnectStop::mark() {
    std::lock_guard lock(m_mutex);
    m_marked = true;
}

void ConnectStop::fire() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(m_mutex);
        if (!m_marked || m_fired) return;
        m_fired = true;
        if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
        for (auto& [id, hook] : m_hooks) hooks.push_back(hook);
    }
    for (auto& hook : hooks) hook();
}

std::shared_ptr<void> ConnectStop::on_stop(std::function<void()> end) {
    std::unique_lock lock(m_mutex);
    if (m_marked) {
        lock.unlock();
        end();
        return nullptr;
    }
    const std::uint64_t id = m_next++;
    m_hooks.emplace(id, std::move(end));
    std::weak_ptr<ConnectStop> self = weak_from_this();
    return std::shared_ptr<void>(nullptr, [self, id](void*) {
        if (auto stop = self.lock()) {
            std::lock_guard held(stop->m_mutex);
            stop->m_hooks.erase(id);
        }
    });
}

confirm::GiveUp ConnectStop::give_up() {
    return [self = shared_from_this()](std::function<void()> end) { return self->on_stop(std::move(end)); };
}

core::ssh::ConnectCancel ConnectStop::connect_cancel() {
    core::ssh::ConnectCancel cancel;
    cancel.watch = [self = shared_from_this()](int socket) {
        std::lock_guard lock(self->m_mutex);
        if (self->m_socket >= 0) ::close(self->m_socket);
        self->m_socket = -1;
        if (self->m_marked || self->m_over) return !self->m_marked;
        if (socket >= 0) self->m_socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        return true;
    };
    cancel.given_up = [self = shared_from_this()] { return self->stopped(); };
    return cancel;
}

void ConnectStop::connect_over() {
    std::lock_guard lock(m_mutex);
    m_over = true;
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
}

}  // namespace velorn::app::ssh
