#pragma once
// What a job shows and sends: its progress label and `agent:job` event, the status bodies, the 256 KiB
// result limit, the 500-character error cut, the effective time-out and the result upload.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/src/agent/jobs/record.hpp"
#include "core/src/base/error.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::app::agent::jobs {

inline constexpr std::size_t k_result_limit = 262'144;
inline constexpr std::size_t k_cut_string_bytes = 87'381;
inline constexpr std::size_t k_error_chars = 500;

// `timeoutSeconds` clamped to 5..3600; 60 when absent.
std::chrono::seconds agent_effective_timeout(const AgentJob& job);

// Bytes of the compact JSON text; the largest value when it cannot be written.
std::size_t json_encoded_len(const nlohmann::ordered_json& value);

// Within 256 KiB: long "stdout"/"stderr"/"content" cut at a character boundary, then "rows", "items",
// "keys", "tables", "columns" halved, each marking "truncated"; else an error object.
nlohmann::ordered_json agent_limit_result(nlohmann::ordered_json value);
// What stands in for a result past the limit: {"error": "Sonuç 256 KB sınırını aşıyor", "truncated": true}.
nlohmann::ordered_json agent_over_limit_result();

std::string agent_error_text(const std::string& text);  // the first 500 characters, as UTF-8

// `connection_name`: the saved connection's name (never the job's own name for it), none while it is
// not known; the label then says "bağlantı" and the event's connectionName is empty.
std::string agent_job_label(const AgentJob& job, const std::optional<std::string>& connection_name);
nlohmann::ordered_json agent_job_event(const AgentJob& job, const std::optional<std::string>& connection_name,
                                       const std::string& label, std::string_view status,
                                       const std::optional<std::string>& error);

// POST of the status body to the job's result endpoint; "sonuç gönderilemedi: HTTP {n}" for a status
// outside 2xx, the client's text when nothing was answered.
Result<void> agent_result_upload(const core::sync::SyncClient& client, const std::string& job_id,
                                 const nlohmann::ordered_json& body);

}  // namespace velorn::app::agent::jobs
