#include "app/src/agent/jobs/dispatch.hpp"

#include "app/src/agent/jobs/dispatch_plan.hpp"
#include "app/src/agent/jobs/read_confirm.hpp"
#include "app/src/agent/jobs/service_requests.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::agent::jobs {

inline constexpr log::Target k_log{"app_lib::agent"};

Result<SavedConnection> agent_saved_connection(const AgentJob& job, const DispatchServices& services) {
    if (auto plan = agent_dispatch_plan(job); !plan) return fail(plan.error());
    auto client = services.client();
    if (!client) return fail(Error::message(client.error().text()));
    auto record = VL_TRY(agent_fetch_connection(*client, job.connection_id));
    std::string name = agent_saved_name(record, *job.connection_id);
    return SavedConnection{std::move(record), std::move(name)};
}

Result<DispatchedJob> agent_dispatch_job(const AgentJob& job, const DispatchServices& services) {
    return agent_dispatch_job(job, agent_saved_connection(job, services), services);
}

Result<DispatchedJob> agent_dispatch_job(const AgentJob& job, const Result<SavedConnection>& saved_connection,
                                         const DispatchServices& services) {
    const auto plan = VL_TRY(agent_dispatch_plan(job));
    if (!saved_connection) return fail(saved_connection.error());
    const ConnectionRecord& saved = saved_connection->record;
    const std::string& name = saved_connection->name;
    const std::string target = agent_target(saved, job.kind);

    if (plan.read) {
        const bool fetch = job.kind == "sftp_fetch";
        // Reads of one connection and target ask one at a time: one that comes while another's question
        // about them is open waits for its answer, and runs without asking when the user allowed it
        // (the dialog says reads from the connection are not asked again).
        std::shared_ptr<void> turn;
        if (!fetch && !agent_session_grant_has(*job.connection_id, target)) {
            turn = agent_read_question_turn(*job.connection_id, target, services.on_stop);
            if (!turn) return fail(Error::message(std::string(k_err_read_denied)));  // stopped meanwhile
        }
        if (fetch || (turn && !agent_session_grant_has(*job.connection_id, target))) {
            const auto texts =
                agent_confirm_read(job.kind, name, target, plan.path, plan.detail, services.english);
            if (!services.ask_read(texts)) {
                k_log.info("ajan {}: {} okuması bu cihazda reddedildi ya da onay süresi doldu", job.job_id, job.kind);
                return fail(Error::message(std::string(k_err_read_denied)));
            }
            if (!fetch) agent_session_grant_add(*job.connection_id, target, services.stopped);
        }
    } else if (!services.ask_job(agent_job_confirm_data(job, plan, name, target))) {
        k_log.info("ajan {}: {} bu cihazda reddedildi ya da onay süresi doldu", job.job_id, job.kind);
        return fail(Error::message(std::string(k_err_job_denied)));
    }

    auto client = services.client();
    if (!client) return fail(Error::message(client.error().text()));
    auto credentials = VL_TRY(agent_fetch_job_credentials(*client, services.device_registered, job.job_id));
    // Both paths: the credentials must go where the user approved.
    if (auto moved = agent_check_target(saved, credentials, job.kind)) return fail(Error::message(*moved));
    return DispatchedJob{std::move(credentials), plan.read};
}

}  // namespace velorn::app::agent::jobs
