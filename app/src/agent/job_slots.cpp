#include "app/src/agent/job_slots.hpp"

#include <exception>

#include "core/src/base/log.hpp"

namespace velorn::app::agent {

inline constexpr log::Target k_log{"app_lib::agent"};

Result<> JobSlots::admit(core::ctx::BlockingPool& pool, Job job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped) return fail("closed", "agent_run_job");
        if (m_running >= m_limits.running) {
            if (m_waiting.size() >= m_limits.waiting) return fail("busy", "agent_run_job");
            m_waiting.push_back(std::move(job));
            return {};
        }
        ++m_running;
    }
    if (!pool.post(
            [self = shared_from_this(), job = std::move(job)]() mutable { self->drain(std::move(job)); })) {
        std::lock_guard lock(m_mutex);
        --m_running;
        return fail("closed", "agent_run_job");
    }
    return {};
}

void JobSlots::stop() {
    std::deque<Job> dropped;
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    dropped.swap(m_waiting);
}

void JobSlots::drain(Job job) {
    for (;;) {
        try {
            job();
        } catch (const std::exception& e) {
            k_log.error("ajan: iş beklenmedik biçimde bitti: {}", e.what());
        } catch (...) {
            k_log.error("ajan: iş beklenmedik biçimde bitti");
        }
        job = nullptr;  // what it holds goes before the lock is taken
        std::lock_guard lock(m_mutex);
        if (m_stopped || m_waiting.empty()) {
            --m_running;
            return;
        }
        job = std::move(m_waiting.front());
        m_waiting.pop_front();
    }
}

}  // namespace velorn::app::agent
