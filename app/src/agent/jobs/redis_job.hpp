#pragma once
// The assistant's Redis jobs ("redis_keys", "redis_get", "redis_command") on the session
// "agent-{jobId}" of the Redis session table: opened from the job's credentials, closed on every exit,
// and its connection shut at once when the job's time-out strikes. A read job's command line is
// checked again by the read-only policy right before it is sent.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/connection_record.hpp"
#include "app/src/agent/jobs/task.hpp"
#include "app/src/redis/sessions.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::agent::jobs {

inline constexpr std::int64_t k_default_key_limit = 200;
inline constexpr std::int64_t k_max_key_limit = 3000;
inline constexpr std::string_view k_err_unapproved_write = "Onaysız yazma komutu reddedildi";
// The most one reply of a job's session may cost. Far past what fits a 256 KiB result: a larger reply
// would end as the over-limit result anyway, and is refused before it is held.
inline constexpr std::size_t k_max_job_reply_bytes = 64u << 20;

// `limit` of a key listing: 200 when absent or unreadable, else clamped to 1..3000.
std::int64_t redis_key_limit(const nlohmann::json& args);

// The server the credentials name: `nodes` (from the record's data only, its texts), `host` ("host
// yok" without one), `port` (its low 16 bits; 6379), `username`, `password`, `db`, `cluster` (the first
// of data and top that has it decides; only JSON true is a cluster), `tls`; replies held to
// k_max_job_reply_bytes.
Result<redis::ConnectParams> redis_target_of(const ConnectionRecord& credentials);

std::shared_ptr<JobExecution> redis_execution(std::shared_ptr<redis::RedisState> state,
                                              const DispatchedJob& dispatched, const AgentJob& job);

}  // namespace velorn::app::agent::jobs
