#include "app/src/agent/jobs/record.hpp"

#include "core/src/base/json_int.hpp"

namespace velorn::app::agent::jobs {

namespace {

Error bad_member(std::string_view name, std::string_view why) {
    return Error{"bad_args", "job." + std::string(name) + ": " + std::string(why)};
}

const nlohmann::json* given(const nlohmann::json& obj, std::string_view name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

Result<AgentJob> agent_job_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return fail(Error{"bad_args", "job: expected an object"});
    AgentJob job;
    for (auto [name, out] : {std::pair{"jobId", &job.job_id}, std::pair{"kind", &job.kind}}) {
        auto it = value.find(name);
        if (it == value.end()) return fail(bad_member(name, "missing"));
        if (!it->is_string()) return fail(bad_member(name, "expected a string"));
        *out = it->get<std::string>();
    }
    if (const auto* v = given(value, "connectionId")) {
        const auto id = json_int64(*v);
        if (!id) return fail(bad_member("connectionId", "expected a 64-bit integer"));
        job.connection_id = *id;
    }
    if (const auto* v = given(value, "connectionName")) {
        if (!v->is_string()) return fail(bad_member("connectionName", "expected a string"));
        job.connection_name = v->get<std::string>();
    }
    if (auto it = value.find("args"); it != value.end()) job.args = *it;
    if (const auto* v = given(value, "timeoutSeconds")) {
        if (!v->is_number_unsigned()) return fail(bad_member("timeoutSeconds", "expected a non-negative integer"));
        job.timeout_seconds = v->get<std::uint64_t>();
    }
    return job;
}

std::expected<AgentJob, std::string> AgentJob::from_arg(const nlohmann::json& value) {
    auto job = agent_job_from_json(value);
    if (!job) return std::unexpected(job.error().detail);
    return std::move(*job);
}

}  // namespace velorn::app::agent::jobs
