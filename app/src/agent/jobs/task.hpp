#pragma once
// One job from acceptance to its end: the saved connection, event and upload "running", dispatch (no
// time-out: it waits for the user), execution under the job's time-out (stopped through its cancel
// when the time-out strikes), the result limited to 256 KiB, then the "done" or "error" upload and
// event. A stop ends it early ("İptal edildi"). Blocks: run it on a thread of its own or the blocking pool.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/dispatch.hpp"
#include "app/src/agent/jobs/record.hpp"
#include "app/src/agent/jobs/slots.hpp"

namespace velorn::app::agent::jobs {

// One running execution: `result` blocks until it ends; `cancel` stops it from another thread.
class JobExecution {
  public:
    virtual ~JobExecution() = default;
    virtual Result<nlohmann::ordered_json> result() = 0;
    virtual void cancel() = 0;
};

struct JobServices {
    DispatchServices dispatch;
    std::function<void(const nlohmann::ordered_json& event)> emit;  // "agent:job"
    // Whether this device runs the kind; a job of another kind ends before any dialog or request.
    std::function<bool(const AgentJob&)> supported;
    // Starts the execution of an approved job.
    std::function<std::shared_ptr<JobExecution>(const DispatchedJob&, const AgentJob&)> execute;
    // Sign-out or the assistant turned off: the job's requests end, no dialog's yes counts any more, and
    // a running execution is cancelled and joined. None: only the time-out stops the job.
    std::shared_ptr<JobStop> stop;
};

void agent_job_task(const AgentJob& job, const JobServices& services);

}  // namespace velorn::app::agent::jobs
