#include "app/src/agent/jobs/sql_job.hpp"

#include <algorithm>
#include <atomic>

#include "app/src/agent/jobs/args.hpp"
#include "app/src/agent/jobs/result.hpp"
#include "app/src/agent/jobs/session_id.hpp"

namespace velorn::app::agent::jobs {

std::int64_t job_max_rows(const nlohmann::json& args) {
    const auto n = agent_arg_i64(args, "maxRows");
    if (!n) return k_default_max_rows;
    return std::clamp<std::int64_t>(*n, 1, k_max_max_rows);
}

nlohmann::ordered_json query_job_answer(const std::vector<std::string>& columns,
                                        const std::vector<nlohmann::ordered_json>& rows, std::uint64_t row_count,
                                        std::optional<std::uint64_t> affected, std::int64_t max_rows) {
    using J = nlohmann::ordered_json;
    J out_rows = J::array();
    const std::uint64_t listed = std::min<std::uint64_t>(row_count, static_cast<std::uint64_t>(std::max<std::int64_t>(max_rows, 0)));
    // The rows the query left unheld never fit the result limit with those before them: the halvings the
    // limit makes of `listed` rows until they are all held are made here, as it would make them.
    std::uint64_t keep = listed;
    while (keep > rows.size()) keep /= 2;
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
    answer["rowCount"] = row_count;
    answer["truncated"] = row_count > static_cast<std::uint64_t>(max_rows) || keep < listed;
    if (affected) answer["affected"] = *affected;
    return answer;
}

Result<nlohmann::ordered_json> agent_read_query(core::db::ReadOnlyQuery& query,
                                                const core::db::SqlConnectParams& target,
                                                const nlohmann::json& args) {
    const auto text = job_arg_str(args, "query");
    if (!text) return fail(Error::message(std::string(k_err_no_query)));
    const std::int64_t max_rows = job_max_rows(args);
    // Rows past `maxRows`, or past what one result carries, are counted as they arrive, never held.
    auto rows = VL_TRY(query.run(target, *text, static_cast<std::size_t>(max_rows), k_result_limit));
    return query_job_answer(rows.columns, rows.rows, rows.count, std::nullopt, max_rows);
}

Result<core::db::SqlKind> sql_engine_of(const ConnectionRecord& credentials) {
    const std::string engine = conn_sql_engine(credentials);
    if (sql_engine_is_mysql(engine)) return core::db::SqlKind::MySql;
    for (const char* refused : {"sql server", "sqlserver", "mssql"})
        if (engine.find(refused) != std::string::npos) return fail(Error::message(std::string(k_err_agent_sql_server)));
    return core::db::SqlKind::Postgres;
}

Result<core::db::SqlConnectParams> sql_target_of(const ConnectionRecord& credentials) {
    namespace cdb = core::db;
    const auto kind = VL_TRY(sql_engine_of(credentials));
    cdb::SqlConnectParams p;
    p.kind = kind;
    p.database = conn_field_str(credentials, "database").value_or("");
    p.host = conn_field_str(credentials, "host").value_or("");
    if (p.host.empty()) return fail(Error::message("host yok"));
    p.port = conn_field_port(credentials).value_or(kind == cdb::SqlKind::MySql ? 3306 : 5432);
    p.user = conn_field_str(credentials, "username").value_or("");
    if (auto password = conn_field_str(credentials, "password")) p.password = core::secret_store::SecretText(std::move(*password));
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

class SqlSessionExecution final : public JobExecution {
  public:
    SqlSessionExecution(std::shared_ptr<core::db::DbState> state, Result<core::db::SqlConnectParams> target,
                        std::optional<std::string> ssl_mode, AgentJob job, bool read_only)
        : m_state(std::move(state)), m_target(std::move(target)), m_ssl_mode(std::move(ssl_mode)),
          m_job(std::move(job)), m_id(agent_session_id(m_job.job_id)), m_read_only(read_only) {}

    Result<nlohmann::ordered_json> result() override {
        auto r = run();
        core::db::db_close_session(*m_state, m_id);
        return r;
    }

    void cancel() override {
        m_cancelled = true;
        core::db::db_close_session(*m_state, m_id);
    }

  private:
    Result<nlohmann::ordered_json> run() {
        namespace cdb = core::db;
        using J = nlohmann::ordered_json;
        if (!m_target) return fail(m_target.error());
        cdb::DbOpenRequest open;
        open.session_id = m_id;
        open.db_type = m_target->kind == cdb::SqlKind::MySql ? "mysql" : "postgresql";
        open.host = m_target->host;
        open.port = m_target->port;
        open.database = m_target->database;
        open.username = m_target->user;
        open.password = m_target->password;
        open.ssl_mode = m_ssl_mode;
        open.read_only = m_read_only;
        VL_TRY(cdb::db_open_session(*m_state, open));
        if (m_cancelled) return fail(Error::message(std::string(cdb::k_err_read_cancelled)));
        const auto& args = m_job.args;
        if (m_job.kind == "db_tables") {
            J items = J::array();
            for (const auto& t : VL_TRY(cdb::db_list_tables(*m_state, m_id)))
                items.push_back(J{{"schema", t.schema}, {"name", t.name}, {"type", "table"}});
            return J{{"tables", std::move(items)}};
        }
        if (m_job.kind == "db_columns") {
            const auto table = job_arg_str(args, "table");
            if (!table) return fail(Error::message("table yok"));
            std::string schema = job_arg_str(args, "schema").value_or("");
            if (schema.empty()) schema = m_target->kind == cdb::SqlKind::MySql ? m_target->database : "public";
            J items = J::array();
            for (const auto& c : VL_TRY(cdb::db_list_columns(*m_state, m_id, schema, *table)))
                items.push_back(J{{"name", c.name}, {"type", c.data_type}, {"nullable", c.nullable},
                                  {"default", c.default_value ? J(*c.default_value) : J()}});
            return J{{"columns", std::move(items)}};
        }
        if (m_job.kind == "db_query") {
            const auto text = job_arg_str(args, "query");
            if (!text) return fail(Error::message(std::string(k_err_no_query)));
            const std::int64_t max_rows = job_max_rows(args);
            auto r = VL_TRY(
                cdb::db_run_query_head(*m_state, m_id, *text, static_cast<std::size_t>(max_rows), k_result_limit));
            return query_job_answer(r.result.columns, r.result.rows, r.row_count, r.result.affected, max_rows);
        }
        return fail(Error::message("Bilinmeyen iş: " + m_job.kind));
    }

    std::shared_ptr<core::db::DbState> m_state;
    Result<core::db::SqlConnectParams> m_target;
    std::optional<std::string> m_ssl_mode;
    AgentJob m_job;
    std::string m_id;
    bool m_read_only;
    std::atomic<bool> m_cancelled{false};
};

}  // namespace

std::shared_ptr<JobExecution> sql_session_execution(std::shared_ptr<core::db::DbState> state,
                                                    const DispatchedJob& dispatched, const AgentJob& job) {
    return std::make_shared<SqlSessionExecution>(std::move(state), sql_target_of(dispatched.credentials),
                                                 conn_field_str(dispatched.credentials, "sslMode"), job,
                                                 dispatched.read_only);
}

std::shared_ptr<JobExecution> sql_read_execution(const DispatchedJob& dispatched, const AgentJob& job) {
    return std::make_shared<SqlReadExecution>(sql_target_of(dispatched.credentials), job.args);
}

}  // namespace velorn::app::agent::jobs
