#pragma once
// How many of the assistant's jobs hold a thread of the blocking pool at once. The pool serves every
// feature (file commands, the keyring, sync), and one job may hold its thread through a dialog and an
// hour of execution: at most `running` jobs run, up to `waiting` more wait in arrival order and start
// as running ones end, and a job past both is refused ("busy"). Stopping drops the waiting ones.
// The user's sign-out or turning the assistant off ends them all: `cancel_all`; so does the
// application's exit, which waits for them: `close`.

#include <cstddef>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::agent::jobs {

inline constexpr std::size_t k_jobs_running = 8;
inline constexpr std::size_t k_jobs_waiting = 56;

// What the jobs admitted before one `cancel_all` share: set once, never cleared.
class JobStop : public std::enable_shared_from_this<JobStop> {
  public:
    bool stopped() const { return m_token->load(); }
    // Set with the stop: requests that carry it end with "cancelled".
    const core::net::CancelToken& token() const { return m_token; }
    // `f` runs at the stop (at once when it came already) while the returned handle lives.
    std::shared_ptr<void> on_stop(std::function<void()> f);
    void fire();

  private:
    core::net::CancelToken m_token = std::make_shared<std::atomic<bool>>(false);
    std::mutex m_mutex;  // guards the two below
    std::uint64_t m_next = 0;
    std::map<std::uint64_t, std::function<void()>> m_hooks;
};

class JobSlots : public std::enable_shared_from_this<JobSlots> {
  public:
    using Job = std::move_only_function<void()>;
    struct Limits {
        std::size_t running = k_jobs_running;
        std::size_t waiting = k_jobs_waiting;
    };

    JobSlots() : JobSlots(Limits{}) {}
    explicit JobSlots(Limits limits) : m_limits(limits) {}

    // A job given the stop it belongs to, chosen under the same lock the session's end takes.
    using StoppableJob = std::move_only_function<void(std::shared_ptr<JobStop>)>;

    // Called by agent_run_job on any thread. Runs `job` on `pool` now, or there once a running job
    // ends; "busy" when as many jobs run and wait as the limits allow, "closed" after stop() or when
    // the pool takes no more work.
    Result<> admit(core::ctx::BlockingPool& pool, StoppableJob job);
    Result<> admit(core::ctx::BlockingPool& pool, Job job);
    // Also "busy" while a job of the same id is admitted (running or waiting): jobs of one id would
    // share its sessions. The id is free again once that job has ended or been dropped.
    Result<> admit(core::ctx::BlockingPool& pool, const std::string& id, StoppableJob job);

    // At the application's stop: waiting jobs are dropped unstarted; running ones go on to their end.
    void stop();
    // At the application's exit: stop(), then the running jobs ended as a sign-out ends them (a remote
    // command is killed on its server); returns once the last one has ended, so nothing a job uses
    // goes before it.
    void close();
    // close() waiting at most `limit`: false when a job still runs then (a call blocked on a dead
    // network), which goes on ending on its own.
    bool close_within(std::chrono::milliseconds limit);

    // The user signs out or turns the assistant off: waiting jobs are dropped and the running ones
    // stopped, and while the returned hold lives every job admitted belongs to that stop too (it ends
    // at once); jobs admitted after the last hold is released run.
    [[nodiscard]] std::shared_ptr<void> end_session();
    void cancel_all() { (void)end_session(); }

  private:
    // On a pool thread: `job`, then waiting jobs one after another until none is left.
    void drain(Job job);
    // stop(), and the running jobs' stop fired.
    void end_all();
    Result<> admit_keyed(core::ctx::BlockingPool& pool, const std::string* id, StoppableJob given);

    const Limits m_limits;
    std::mutex m_mutex;  // guards the six below
    std::condition_variable m_none_running;
    std::size_t m_running = 0;
    std::deque<Job> m_waiting;
    bool m_stopped = false;
    std::shared_ptr<JobStop> m_stop = std::make_shared<JobStop>();
    std::size_t m_ending = 0;  // session ends under way: m_stop is theirs, already fired
    std::set<std::string> m_ids;  // of the jobs admitted with an id, until they end
};

}  // namespace velorn::app::agent::jobs
