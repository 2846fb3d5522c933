#pragma once
// The gate between a job and its execution: the plan, the saved connection, the user's consent (a
// read confirmation that a session grant may answer, or the confirmation of this single job), then
// the credentials, which must name the target the user approved. Blocks: run on the blocking pool.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/connection_record.hpp"
#include "app/src/agent/jobs/record.hpp"
#include "app/src/confirm/job_texts.hpp"
#include "core/src/base/error.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::app::agent::jobs {

struct DispatchedJob {
    ConnectionRecord credentials;
    bool read_only = false;
};

// What the dispatcher reaches: the service's client and the dialogs (true only when the user allowed).
struct DispatchServices {
    std::function<Result<core::sync::SyncClient>()> client;
    bool device_registered = false;
    bool english = false;
    std::function<bool(const confirm::ConfirmTexts&)> ask_read;
    std::function<bool(const nlohmann::ordered_json& data)> ask_job;
    // Whether the job was stopped (sign-out): a read it was allowed then grants the session nothing.
    std::function<bool()> stopped;
    // Runs its function at the job's stop while the returned handle lives: a read waiting for another's
    // question about the same connection and target stops waiting.
    std::function<std::shared_ptr<void>(std::function<void()>)> on_stop;
};

inline constexpr std::string_view k_err_read_denied =
    "Bu cihazda kullanıcı okumaya izin vermedi (reddedildi ya da süre doldu); iş çalıştırılmadı";
inline constexpr std::string_view k_err_job_denied =
    "Bu cihazda kullanıcı onay vermedi (reddedildi ya da süre doldu); iş çalıştırılmadı";

// The job's saved connection (without secrets) and the name the user gave it, which the dialogs, the
// progress label and the events show: the job's own name for it is the assistant's. Fetched only for
// a job whose plan holds.
struct SavedConnection {
    ConnectionRecord record;
    std::string name;
};
Result<SavedConnection> agent_saved_connection(const AgentJob& job, const DispatchServices& services);

// With the saved connection already fetched (its error ends the job after the plan's).
Result<DispatchedJob> agent_dispatch_job(const AgentJob& job, const Result<SavedConnection>& saved,
                                         const DispatchServices& services);
Result<DispatchedJob> agent_dispatch_job(const AgentJob& job, const DispatchServices& services);

}  // namespace velorn::app::agent::jobs
