#include "app/src/ssh/connect_stop.hpp"

#include <vector>

namespace velorn::app::ssh {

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

}  // namespace velorn::app::ssh
