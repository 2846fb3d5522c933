#include "app/src/agent/sql_job.hpp"

#include <algorithm>

#include "app/src/agent/job_args.hpp"

namespace velorn::app::agent {

std::int64_t job_max_rows(const nlohmann::json& args) {
    const auto n = agent_arg_i64(args, "maxRows");
    if (!n) return k_default_max_rows;
    return std::clamp<std::int64_t>(*n, 1, k_max_max_rows);
}

nlohmann::ordered_json query_job_answer(const std::vector<std::string>& columns,
                                        const std::vector<nlohmann::ordered_json>& rows,
                                        std::optional<std::uint64_t> affected, std::int64_t max_rows) {
    using J = nlohmann::ordered_json;
    J out_rows = J::array();
    const std::size_t keep = std::min(rows.size(), static_cast<std::size_t>(std::max<std::int64_t>(max_rows, 0)));
    for (std::size_t i = 0; i < keep; ++i) {
        J row = J::array();
        for (const auto& name : columns) {
            const bool has = rows[i].is_object() && rows[i].contains(name);
            row.push_back(has ? rows[i][name] : J());
        }
        out_rows.push_back(std::move(row));
    }
    J answer = J::object();
    answer["columns"] = columns;
    answer["rows"] = std::move(out_rows);
    answer["rowCount"] = static_cast<std::uint64_t>(rows.size());
    answer["truncated"] = rows.size() > static_cast<std::size_t>(max_rows);
    if (affected) answer["affected"] = *affected;
    return answer;
}

Result<nlohmann::ordered_json> agent_read_query(core::db::ReadOnlyQuery& query,
                                                const core::db::SqlConnectParams& target,
                                                const nlohmann::json& args) {
    const auto text = job_arg_str(args, "query");
    if (!text) return fail(Error::message(std::string(k_err_no_query)));
    const std::int64_t max_rows = job_max_rows(args);
    auto rows = VL_TRY(query.run(target, *text));
    return query_job_answer(rows.columns, rows.rows, std::nullopt, max_rows);
}

Result<core::db::SqlConnectParams> sql_target_of(const ConnectionRecord& credentials) {
    namespace cdb = core::db;
    const auto kind = cdb::sql_kind_of(conn_field_str(credentials, "dbType"));
    if (!kind) return fail(Error::message(std::string(cdb::k_err_sql_server)));
    cdb::SqlConnectParams p;
    p.kind = *kind;
    p.host = conn_field_str(credentials, "host").value_or("");
    if (p.host.empty()) return fail(Error::message("Host yok"));
    const auto port = conn_field_int(credentials, "port");
    p.port = port && *port > 0 && *port <= 65535 ? static_cast<std::uint16_t>(*port)
                                                 : (*kind == cdb::SqlKind::MySql ? 3306 : 5432);
    p.database = conn_field_str(credentials, "database").value_or("");
    p.user = conn_field_str(credentials, "username").value_or("");
    p.password = conn_field_str(credentials, "password").value_or("");
    p.tls = cdb::sql_tls_mode(conn_field_str(credentials, "sslMode"), p.host);
    p.read_only = true;
    return p;
}

namespace {

class SqlReadExecution final : public JobExecution {
  public:
    SqlReadExecution(Result<core::db::SqlConnectParams> target, nlohmann::json args)
        : m_target(std::move(target)), m_args(std::move(args)) {}
    Result<nlohmann::ordered_json> result() override {
        if (!m_target) return fail(m_target.error());
        return agent_read_query(m_query, *m_target, m_args);
    }
    void cancel() override { m_query.cancel(); }

  private:
    Result<core::db::SqlConnectParams> m_target;
    nlohmann::json m_args;
    core::db::ReadOnlyQuery m_query;
};

}  // namespace

std::shared_ptr<JobExecution> sql_read_execution(const DispatchedJob& dispatched, const AgentJob& job) {
    return std::make_shared<SqlReadExecution>(sql_target_of(dispatched.credentials), job.args);
}

}  // namespace velorn::app::agent
