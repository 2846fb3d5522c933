#include "core/src/ssh/session_thread.hpp"

namespace velorn::core::ssh {

Result<std::unique_ptr<SessionThread>> SessionThread::start(std::string name) {
    std::unique_ptr<SessionThread> t(new SessionThread());
    t->m_thread = VL_TRY(NamedThread::spawn(std::move(name), [state = t->m_state] { loop(state); }));
    return t;
}

SessionThread::~SessionThread() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    if (!m_thread.joinable()) return;
    // Released from one of its own jobs (only while the process ends): it cannot wait for itself.
    if (m_state->id.load() == std::this_thread::get_id()) {
        m_thread.detach();
        return;
    }
    m_thread.join();
}

void SessionThread::post(std::move_only_function<void()> job) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
    }
    m_state->wake.notify_one();
}

void SessionThread::loop(const std::shared_ptr<State>& state) {
    state->id.store(std::this_thread::get_id());
    while (true) {
        std::move_only_function<void()> job;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->jobs.empty()) return;
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        job();
    }
}

}  // namespace velorn::core::ssh
