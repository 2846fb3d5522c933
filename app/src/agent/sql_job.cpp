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

}  // namespace velorn::app::agent
