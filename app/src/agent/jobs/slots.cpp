#include "app/src/agent/jobs/slots.hpp"

#include <exception>
#include <utility>

#include "core/src/base/log.hpp"

namespace velorn::app::agent::jobs {

inline constexpr log::Target k_log{"app_lib::agent"};

Result<> JobSlots::admit(core::ctx::BlockingPool& pool, Job job) {
    return admit(pool, [job = std::move(job)](std::shared_ptr<JobStop>) mutable { job(); });
}

namespace {

// A job's id, taken out of the admitted ones when the job is gone (ended or dropped). Never destroyed
// under the slots' lock.
class IdHold {
  public:
    using Release = void (*)(JobSlots&, const std::string&);
    IdHold(std::weak_ptr<JobSlots> slots, std::string id, Release release)
        : m_slots(std::move(slots)), m_id(std::move(id)), m_release(release) {}
    IdHold(const IdHold&) = delete;
    IdHold& operator=(const IdHold&) = delete;
    ~IdHold() {
        if (auto s = m_slots.lock()) m_release(*s, m_id);
    }

  private:
    std::weak_ptr<JobSlots> m_slots;
    std::string m_id;
    Release m_release;
};

}  // namespace

Result<> JobSlots::admit(core::ctx::BlockingPool& pool, StoppableJob given) {
    return admit_keyed(pool, nullptr, std::move(given));
}

Result<> JobSlots::admit(core::ctx::BlockingPool& pool, const std::string& id, StoppableJob given) {
    return admit_keyed(pool, &id, std::move(given));
}

Result<> JobSlots::admit_keyed(core::ctx::BlockingPool& pool, const std::string* id, StoppableJob given) {
    Job job;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped) return fail("closed", "agent_run_job");
        const bool wait = m_running >= m_limits.running;
        if (wait && m_waiting.size() >= m_limits.waiting) return fail("busy", "agent_run_job");
        if (id && m_ids.contains(*id)) return fail("busy", "agent_run_job");
        std::shared_ptr<IdHold> hold;
        if (id) {
            m_ids.insert(*id);
            hold = std::make_shared<IdHold>(weak_from_this(), *id, [](JobSlots& s, const std::string& done) {
                std::lock_guard ids_lock(s.m_mutex);
                s.m_ids.erase(done);
            });
        }
        job = [given = std::move(given), stop = m_stop, hold = std::move(hold)]() mutable { given(stop); };
        if (wait) {
            m_waiting.push_back(std::move(job));
            return {};
        }
        ++m_running;
    }
    if (!pool.post(
            [self = shared_from_this(), job = std::move(job)]() mutable { self->drain(std::move(job)); })) {
        std::lock_guard lock(m_mutex);
        --m_running;
        m_none_running.notify_all();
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

void JobSlots::end_all() {
    std::deque<Job> dropped;
    std::shared_ptr<JobStop> stop;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        dropped.swap(m_waiting);
        stop = m_stop;
    }
    dropped.clear();  // their ids are given back under the lock
    stop->fire();
}

void JobSlots::close() {
    end_all();
    std::unique_lock lock(m_mutex);
    m_none_running.wait(lock, [&] { return m_running == 0; });
}

bool JobSlots::close_within(std::chrono::milliseconds limit) {
    end_all();
    std::unique_lock lock(m_mutex);
    return m_none_running.wait_for(lock, limit, [&] { return m_running == 0; });
}

std::shared_ptr<void> JobStop::on_stop(std::function<void()> f) {
    std::unique_lock lock(m_mutex);
    if (stopped()) {
        lock.unlock();
        f();
        return nullptr;
    }
    const auto id = m_next++;
    m_hooks.emplace(id, std::move(f));
    return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), id](void*) {
        if (auto self = weak.lock()) {
            std::lock_guard hooks_lock(self->m_mutex);
            self->m_hooks.erase(id);
        }
    });
}

void JobStop::fire() {
    std::map<std::uint64_t, std::function<void()>> hooks;
    {
        std::lock_guard lock(m_mutex);
        m_token->store(true);
        hooks.swap(m_hooks);
    }
    for (auto& [id, f] : hooks) f();
}

std::shared_ptr<void> JobSlots::end_session() {
    std::deque<Job> dropped;
    std::shared_ptr<JobStop> stop;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_waiting);
        stop = m_stop;
        ++m_ending;
    }
    if (!dropped.empty()) k_log.info("ajan: {} bekleyen iş bırakıldı", dropped.size());
    stop->fire();
    return std::shared_ptr<void>(nullptr, [weak = weak_from_this()](void*) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->m_mutex);
        if (--self->m_ending == 0) self->m_stop = std::make_shared<JobStop>();
    });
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
            if (--m_running == 0) m_none_running.notify_all();
            return;
        }
        job = std::move(m_waiting.front());
        m_waiting.pop_front();
    }
}

}  // namespace velorn::app::agent::jobs
