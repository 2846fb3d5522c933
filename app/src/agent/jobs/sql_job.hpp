#pragma once
// The assistant's SQL read job: the policy-passed text run as a query on a connection of its own
// inside a read-only transaction, and its answer {columns, rows, rowCount, truncated}.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/db/db_ops.hpp"
#include "core/src/db/read_only_query.hpp"
#include "app/src/agent/jobs/connection_record.hpp"
#include "app/src/agent/jobs/task.hpp"

namespace velorn::app::agent::jobs {

inline constexpr std::string_view k_err_no_query = "query yok";
inline constexpr std::int64_t k_default_max_rows = 200;
inline constexpr std::int64_t k_max_max_rows = 5000;

// `maxRows` of the args: 200 when absent or unreadable, else clamped to 1..5000.
std::int64_t job_max_rows(const nlohmann::json& args);

// The job's answer: `columns` the result's names, `rows` the first `max_rows` of the rows held as
// arrays in column order (a name the row lacks gives null), `rowCount` every row the statement answered
// (`row_count`, held or not), `truncated`, and `affected` last when the result has one.
nlohmann::ordered_json query_job_answer(const std::vector<std::string>& columns,
                                        const std::vector<nlohmann::ordered_json>& rows, std::uint64_t row_count,
                                        std::optional<std::uint64_t> affected, std::int64_t max_rows);

// A "db_query" job approved as a read. Blocks: run on the blocking pool; `query.cancel()` from the
// job's time-out stops it. Failures are the texts the job reports.
Result<nlohmann::ordered_json> agent_read_query(core::db::ReadOnlyQuery& query,
                                                const core::db::SqlConnectParams& target,
                                                const nlohmann::json& args);

inline constexpr std::string_view k_err_agent_sql_server = "SQL Server bu cihazda henüz desteklenmiyor";

// The engine: `type` as an integer (1 MySQL, 2 SQL Server, else PostgreSQL), else the text of `dbType`,
// else of `type` (but not "database"); a text holding "my" or "maria" in any case is MySQL, one holding
// "sql server", "sqlserver" or "mssql" is refused, anything else PostgreSQL.
Result<core::db::SqlKind> sql_engine_of(const ConnectionRecord& credentials);

// The SQL server the credentials name: the engine, database, host ("host yok" without one), port (its
// low 16 bits; 3306 or 5432 by engine), username, password, sslMode.
Result<core::db::SqlConnectParams> sql_target_of(const ConnectionRecord& credentials);

// "db_tables", "db_columns" and a confirmed "db_query" on the session "agent-{jobId}" of the SQL
// session table, read-only unless the single job was confirmed; closed on every exit, and closed at
// once (its statement cancelled) by the time-out.
std::shared_ptr<JobExecution> sql_session_execution(std::shared_ptr<core::db::DbState> state,
                                                    const DispatchedJob& dispatched, const AgentJob& job);

// A read db_query job as an execution the job task can time out.
std::shared_ptr<JobExecution> sql_read_execution(const DispatchedJob& dispatched, const AgentJob& job);

}  // namespace velorn::app::agent::jobs
