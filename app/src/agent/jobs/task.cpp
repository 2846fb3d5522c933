#include "app/src/agent/jobs/task.hpp"

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>

#include "app/src/agent/jobs/dispatch_plan.hpp"
#include "app/src/agent/jobs/result.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::app::agent::jobs {

inline constexpr log::Target k_log{"app_lib::agent"};

namespace {

using J = nlohmann::ordered_json;

Result<void> upload(const JobServices& services, const std::string& job_id, const J& body) {
    auto client = services.dispatch.client();
    if (!client) return fail(Error::message(client.error().text()));
    return agent_result_upload(*client, job_id, body);
}

constexpr std::string_view k_err_stopped = "İptal edildi";

// The job's service client and dialogs bound to its stop: requests end, and a question the stop met
// is refused (`refused` set then), whatever the dialog answered.
DispatchServices stoppable(DispatchServices d, const std::shared_ptr<JobStop>& stop,
                           const std::shared_ptr<std::atomic<bool>>& refused) {
    if (!stop) return d;
    d.client = [client = std::move(d.client), stop]() -> Result<core::sync::SyncClient> {
        auto c = VL_TRY(client());
        c.set_operation_cancel(stop->token());
        return c;
    };
    const auto answer = [stop, refused](const auto& ask) {
        const bool yes = !stop->stopped() && ask();
        if (!stop->stopped()) return yes;
        refused->store(true);
        return false;
    };
    d.stopped = [stop] { return stop->stopped(); };
    d.on_stop = [stop](std::function<void()> f) { return stop->on_stop(std::move(f)); };
    d.ask_read = [ask = std::move(d.ask_read), answer](const confirm::ConfirmTexts& t) {
        return answer([&] { return ask(t); });
    };
    d.ask_job = [ask = std::move(d.ask_job), answer](const nlohmann::ordered_json& data) {
        return answer([&] { return ask(data); });
    };
    return d;
}

// The execution's outcome, or the time-out text once `timeout` has passed, or the stop's once the
// job is stopped (the execution is then cancelled and its thread joined: its sessions are closed
// before the job ends).
Result<J> run_with_timeout(const std::shared_ptr<JobExecution>& exec, std::chrono::seconds timeout,
                           const std::shared_ptr<JobStop>& stop) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Result<J>> outcome;
        bool stopped = false;
    };
    auto shared = std::make_shared<Shared>();
    std::shared_ptr<void> hook;
    if (stop) {
        hook = stop->on_stop([shared] {
            std::lock_guard lock(shared->mutex);
            shared->stopped = true;
            shared->cv.notify_all();
        });
    }
    auto worker = NamedThread::spawn("agent-job", [exec, shared] {
        auto r = exec->result();
        std::lock_guard lock(shared->mutex);
        shared->outcome = std::move(r);
        shared->cv.notify_all();
    });
    if (!worker) return std::unexpected(worker.error());
    std::unique_lock lock(shared->mutex);
    const bool woken =
        shared->cv.wait_for(lock, timeout, [&] { return shared->outcome.has_value() || shared->stopped; });
    const bool ended = shared->outcome.has_value();
    lock.unlock();
    if (!ended) exec->cancel();
    worker->join();
    if (!ended && woken) return fail(Error::message(std::string(k_err_stopped)));
    if (!ended) return fail(Error::message(fmt::format("Zaman aşımı ({} sn)", timeout.count())));
    return std::move(*shared->outcome);
}

}  // namespace

void agent_job_task(const AgentJob& job, const JobServices& given) {
    JobServices services = given;
    auto refused_by_stop = std::make_shared<std::atomic<bool>>(false);
    services.dispatch = stoppable(given.dispatch, given.stop, refused_by_stop);
    const auto stopped = [&] { return services.stop && services.stop->stopped(); };
    const bool unsupported = services.supported && is_agent_job_kind(job.kind) && !services.supported(job);
    // The saved connection comes first: the label names it as the user saved it, as the dialogs do.
    std::optional<Result<SavedConnection>> saved;
    if (!unsupported) saved = agent_saved_connection(job, services.dispatch);
    const std::optional<std::string> name = saved && *saved ? std::optional((*saved)->name) : std::nullopt;
    const std::string label = agent_job_label(job, name);
    services.emit(agent_job_event(job, name, label, k_status_running, std::nullopt));
    if (auto up = upload(services, job.job_id, J{{"status", "running"}}); !up)
        k_log.warn("ajan {}: {}", job.job_id, up.error().text());

    const auto timeout = agent_effective_timeout(job);
    Result<J> outcome = [&]() -> Result<J> {
        if (unsupported) return fail(Error::message("Bu cihaz bu işi henüz çalıştıramıyor: " + job.kind));
        auto dispatched = agent_dispatch_job(job, *saved, services.dispatch);
        // A question the stop closed ends the job as its refusal would.
        if (!dispatched && refused_by_stop->load()) return fail(dispatched.error());
        if (stopped()) return fail(Error::message(std::string(k_err_stopped)));
        if (!dispatched) return fail(dispatched.error());
        auto exec = services.execute(*dispatched, job);
        if (!exec) return fail(Error::message("Bilinmeyen iş: " + job.kind));
        return run_with_timeout(exec, timeout, services.stop);
    }();

    if (outcome) {
        J body = J::object();
        body["status"] = "done";
        body["result"] = agent_limit_result(std::move(*outcome));
        if (auto up = upload(services, job.job_id, body); !up) k_log.warn("ajan {}: {}", job.job_id, up.error().text());
        services.emit(agent_job_event(job, name, label, k_status_done, std::nullopt));
        return;
    }
    const std::string error = agent_error_text(outcome.error().text());
    J body = J::object();
    body["status"] = "error";
    body["error"] = error;
    (void)upload(services, job.job_id, body);
    services.emit(agent_job_event(job, name, label, k_status_error, error));
}

}  // namespace velorn::app::agent::jobs
