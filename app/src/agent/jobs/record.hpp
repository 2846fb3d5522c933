#pragma once
// One job of the assistant as the front end hands it over, and its status words.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::app::agent::jobs {

struct AgentJob {
    std::string job_id;
    std::string kind;
    std::optional<std::int64_t> connection_id;
    std::optional<std::string> connection_name;
    nlohmann::json args;  // null when missing; not an object reads as no members
    std::optional<std::uint64_t> timeout_seconds;

    // The command argument `job`: the record, or the decoding error's text.
    static std::expected<AgentJob, std::string> from_arg(const nlohmann::json& value);
};

inline constexpr std::string_view k_status_running = "running";
inline constexpr std::string_view k_status_done = "done";
inline constexpr std::string_view k_status_error = "error";

// `jobId` and `kind` strings; `connectionId` an integer within the signed 64-bit range; `timeoutSeconds`
// a non-negative integer; `connectionName` a string; the optional ones may be null or missing. Other
// keys are ignored. A refused member refuses the record with code "bad_args" naming it.
Result<AgentJob> agent_job_from_json(const nlohmann::json& value);

}  // namespace velorn::app::agent::jobs
