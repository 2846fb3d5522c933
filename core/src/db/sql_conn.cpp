#include "core/src/db/sql_conn.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velorn::core::db {
namespace {

// The bytes a cell takes here, at least: a text's own, a byte for any other value.
std::size_t cell_bytes(const nlohmann::ordered_json& cell) {
    return cell.is_string() ? cell.get_ref<const std::string&>().size() : 1;
}

// Gathers the rows within `held`; past it keeps nothing more and cuts the connection off.
class GatherRows final : public RowSink {
  public:
    GatherRows(SqlRows& into, const ListingLimits& held, std::shared_ptr<SqlCancel> cancel)
        : m_into(into), m_tally(held), m_cancel(std::move(cancel)) {}
    void columns(std::vector<std::string> names) override { m_into.columns = std::move(names); }
    void row(std::vector<nlohmann::ordered_json>& cells) override {
        if (m_over) return;
        std::size_t bytes = 0;
        for (const auto& c : cells) bytes += cell_bytes(c);
        if (!m_tally.add(bytes)) {
            m_over = true;
            SqlRows().rows.swap(m_into.rows);
            if (m_cancel) m_cancel->cut_off();
            return;
        }
        m_into.rows.push_back(std::move(cells));
    }
    bool over() const { return m_over; }

  private:
    SqlRows& m_into;
    ListingTally m_tally;
    std::shared_ptr<SqlCancel> m_cancel;
    bool m_over = false;
};

}  // namespace

SocketHold::SocketHold(int socket) : m_fd(socket >= 0 ? ::fcntl(socket, F_DUPFD_CLOEXEC, 0) : -1) {}

SocketHold::~SocketHold() {
    if (m_fd >= 0) ::close(m_fd);
}

void SocketHold::shut_down() const {
    if (m_fd >= 0) (void)::shutdown(m_fd, SHUT_RDWR);
}

Result<SqlRows> SqlConn::query(std::string_view sql, const std::vector<nlohmann::json>& params,
                               const ListingLimits& held) {
    SqlRows rows;
    GatherRows sink(rows, held, canceller());
    auto done = query_rows(sql, params, sink);
    // Past the bound the connection's failure is that it was cut off: the bound is what failed.
    if (sink.over()) return fail(db_error(std::string(k_err_rows_held)));
    if (!done) return fail(std::move(done).error());
    return rows;
}

}  // namespace velorn::core::db
