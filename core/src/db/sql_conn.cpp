#include "core/src/db/sql_conn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

SocketHold::SocketHold(int socket) : m_fd(socket >= 0 ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1) {}

SocketHold::~SocketHold() {
    if (m_fd >= 0) ::close(m_fd);
}

void SocketHold::shut_down() const {
    if (m_fd >= 0) (void)::shutdown(m_fd, SHUT_RDWR);
}

Result<SqlRows> SqlConn::query(std::string_view sql, const std::vector<nlohmann::json>& params) {
    SqlRows rows;
    GatherRows sink(rows);
    VL_TRY(query_rows(sql, params, sink));
    return rows;
}

}  // namespace velorn::core::db
