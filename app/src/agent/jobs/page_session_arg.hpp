#pragma once
// The `sessionId` argument of the page's SQL and Redis commands: any text but one under the
// assistant's "agent-" prefix, so the page can neither open nor use nor close a job's session.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/src/agent/jobs/session_id.hpp"
#include "app/src/lib/command_args.hpp"

namespace velorn::app::agent::jobs {

struct PageSessionId {
    std::string value;

    static std::expected<PageSessionId, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_string()) return std::unexpected(lib::type_mismatch_text(v, "a string"));
        auto id = v.get<std::string>();
        if (is_agent_session_id(id)) return std::unexpected(std::string(k_err_agent_session_id));
        return PageSessionId{std::move(id)};
    }
    // The handlers take the id as a plain text.
    operator std::string() && { return std::move(value); }
};

}  // namespace velorn::app::agent::jobs
