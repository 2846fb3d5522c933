#pragma once
// The ids of the assistant's SQL and Redis sessions, which share their tables with the front end's:
// "agent-{jobId}" belongs to the job, so the front end may name no session under that prefix
// (page_session_arg.hpp): a job can never replace one of the user's sessions, nor the user reach one
// of the job's.

#include <string>
#include <string_view>

namespace velorn::app::agent::jobs {

inline constexpr std::string_view k_agent_session_prefix = "agent-";
inline constexpr std::string_view k_err_agent_session_id =
    "Oturum kimliği \"agent-\" ile başlayamaz (asistan işlerine ayrılmış)";

inline std::string agent_session_id(std::string_view job_id) {
    return std::string(k_agent_session_prefix) + std::string(job_id);
}

inline bool is_agent_session_id(std::string_view session_id) {
    return session_id.starts_with(k_agent_session_prefix);
}

}  // namespace velorn::app::agent::jobs
