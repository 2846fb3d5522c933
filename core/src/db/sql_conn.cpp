#include "core/src/db/sql_conn.hpp"

#include <sys/socket.h>

namespace velorn::core::db {
namespace {

class GatherRows final : public RowSink {
  public:
    explicit GatherRows(SqlRows& into) : m_into(into) {}
    void columns(std::vector<std::string> names) override { m_into.columns = std::move(names); }
    void row(std::vector<nlohmann::ordered_json>& cells) override { m_into.rows.push_back(std::move(cells)); }

  private:
    SqlRows& m_into;
};

}  // namespace

void shut_down_socket(int socket) {
    if (socket >= 0) (void)::shutdown(socket, SHUT_RDWR);
}

Result<SqlRows> SqlConn::query(std::string_view sql, const std::vector<nlohmann::json>& params) {
    SqlRows rows;
    GatherRows sink(rows);
    VL_TRY(query_rows(sql, params, sink));
    return rows;
}

}  // namespace velorn::core::db
