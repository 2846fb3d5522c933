#include "app/src/agent/jobs/commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/agent/jobs/device_enable.hpp"
#include "app/src/agent/jobs/slots.hpp"
#include "app/src/agent/jobs/task.hpp"
#include "app/src/agent/jobs/read_confirm.hpp"
#include "app/src/agent/jobs/redis_job.hpp"
#include "app/src/agent/jobs/ssh_job.hpp"
#include "app/src/agent/jobs/sql_job.hpp"
#include "app/src/agent/jobs/storage_transfer.hpp"
#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::app::agent::jobs {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;

constexpr std::chrono::seconds k_confirm_timeout{k_confirm_secs};

std::filesystem::path transfer_scratch(const lib::App& app) { return app.dirs().cache / "agent-transfers"; }

// The kinds this device runs; the others end before any dialog or credentials request.
bool agent_kind_supported(const std::string& kind) {
    return kind == "db_query" || kind == "db_tables" || kind == "db_columns" || kind.starts_with("redis_") ||
           kind.starts_with("ssh_") || kind.starts_with("sftp_");
}

// A stop gives up on the job's open questions: their dialogs close at once, answered no.
confirm::GiveUp give_up_on(const std::shared_ptr<JobStop>& stop) {
    return [stop](std::function<void()> end) { return stop->on_stop(std::move(end)); };
}

JobServices job_services(lib::App& app, const std::shared_ptr<JobStop>& stop) {
    JobServices s;
    s.stop = stop;
    auto sync = app.states().get<core::sync::SyncState>();
    s.dispatch.client = [sync]() -> Result<core::sync::SyncClient> {
        if (!sync) return fail(Error::message("not_ready"));
        return sync->client();
    };
    s.dispatch.device_registered = sync && sync->with([](const auto& r) {
        return r.config.device_id.has_value() && r.config.device_key && !r.config.device_key->empty();
    });
    s.dispatch.english = lib::ui_english();
    s.dispatch.ask_read = [&app, stop](const confirm::ConfirmTexts& texts) {
        auto answer = confirm::confirm_ask(app, texts, k_confirm_timeout, give_up_on(stop)).join();
        return answer && *answer;
    };
    s.dispatch.ask_job = [&app, stop](const nlohmann::ordered_json& data) {
        auto answer = confirm::confirm_ask_job(app, "agent_job", data, k_confirm_timeout, give_up_on(stop)).join();
        return answer && *answer;
    };
    s.emit = [&app](const nlohmann::ordered_json& event) { app.emit_all("agent:job", event); };
    auto db = app.states().get<core::db::DbState>();
    auto redis_state = app.states().get<redis::RedisState>();
    SshJobServices ssh_services;
    // A stop while the server's key is asked about ends the question as a refusal, and the job with it.
    ssh_services.connect = [&app, stop](ssh::SshLogin login, core::ssh::ConnectCancel cancel) {
        return ssh::ssh_open_session(app, std::move(login), give_up_on(stop), std::move(cancel));
    };
    ssh_services.client = s.dispatch.client;
    ssh_services.scratch = transfer_scratch(app);
    ssh_services.staging = app.states().get<StagingBudget>();
    s.execute = [db, redis_state, ssh_services](const DispatchedJob& d,
                                                const AgentJob& j) -> std::shared_ptr<JobExecution> {
        if (j.kind.starts_with("ssh_") || j.kind.starts_with("sftp_")) return ssh_execution(ssh_services, d, j);
        if (j.kind.starts_with("redis_")) return redis_state ? redis_execution(redis_state, d, j) : nullptr;
        if (j.kind == "db_query" && d.read_only) return sql_read_execution(d, j);
        if (db && agent_kind_supported(j.kind)) return sql_session_execution(db, d, j);
        return nullptr;
    };
    s.supported = [](const AgentJob& j) { return agent_kind_supported(j.kind); };
    return s;
}

// Answers null at once; the job runs on the blocking pool (it waits for dialogs and the network), in
// one of the agent's few slots there.
CommandResult run_job(CommandContext& ctx, AgentJob job) {
    if (!ctx.from_main()) return fail("forbidden", "agent_run_job");
    lib::App& app = ctx.app();
    auto slots = app.states().get<JobSlots>();
    if (!slots) return fail("not_ready", "agent_run_job");
    const std::string id = job.job_id;
    VL_TRY(slots->admit(app.runtime().blocking(), id, [&app, job = std::move(job)](std::shared_ptr<JobStop> stop) {
        agent_job_task(job, job_services(app, stop));
    }));
    return lib::Reply();
}

boost::asio::awaitable<CommandResult> device_put(CommandContext& ctx, std::int64_t device_id,
                                                 nlohmann::ordered_json body) {
    if (!ctx.from_main()) co_return fail("forbidden", "agent_device_put");
    lib::App& app = ctx.app();
    auto work = [&app, device_id, body = std::move(body)]() -> Result<nlohmann::json> {
        auto sync = app.states().get<core::sync::SyncState>();
        if (!sync) return fail(Error::message("not_this_device"));
        auto client = sync->client();
        if (!client) return fail(Error::message(client.error().text()));
        DevicePutInputs in;
        in.registered_id = sync->with([](const auto& r) { return r.config.device_id; });
        in.english = lib::ui_english();
        in.ask = [&app](const confirm::ConfirmTexts& texts) {
            auto answer = confirm::confirm_ask(app, texts, std::chrono::seconds(k_enable_confirm_secs)).join();
            return answer && *answer;
        };
        auto put = agent_device_put(*client, in, device_id, body);
        // Turned off here: no job of the assistant goes on.
        if (put && agent_turned_off(body, *put)) agent_end_session(app);
        return put;
    };
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(work)));
    if (!done) co_return fail(Error::message("cancelled"));
    if (!*done) co_return std::unexpected(done->error());
    co_return lib::Reply(lib::ReplyJson(**done));
}

}  // namespace

std::shared_ptr<void> agent_begin_session_end(lib::App& app) {
    // The stop first: a job's grant added after it is refused, one added before it is cleared here.
    std::shared_ptr<void> hold;
    if (auto slots = app.states().get<JobSlots>()) hold = slots->end_session();
    agent_session_grants_clear();
    return hold;
}

void agent_end_session(lib::App& app) { (void)agent_begin_session_end(app); }

void agent_staging_sweep(lib::App& app) {
    app.runtime().blocking().post([scratch = transfer_scratch(app)] { remove_dead_staging(scratch); });
}

void register_agent_commands(lib::CommandTable& t) {
    lib::add_sync(t, "agent_run_job", run_job, arg<AgentJob>("job"));
    lib::add_async(t, "agent_device_put", device_put, arg<std::int64_t>("deviceId"), arg<nlohmann::ordered_json>("body"));
}

}  // namespace velorn::app::agent::jobs
