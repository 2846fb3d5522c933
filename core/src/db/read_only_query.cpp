#include "core/src/db/read_only_query.hpp"

namespace velorn::core::db {

bool ReadOnlyQuery::set_canceller(std::shared_ptr<SqlCancel> canceller) {
    std::lock_guard lock(m_mutex);
    m_canceller = std::move(canceller);
    return !m_cancelled;
}

void ReadOnlyQuery::cancel() {
    std::shared_ptr<SqlCancel> canceller;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        canceller = m_canceller;
    }
    if (canceller) canceller->cancel();
}

Result<JsonRows> ReadOnlyQuery::run(SqlConnectParams params, const std::string& text, std::size_t keep) {
    params.read_only = true;
    const SqlKind kind = params.kind;
    auto conn = VL_TRY(kind == SqlKind::MySql ? mysql_connect(params) : pg_connect(params));
    // The connection closes when `conn` goes, on every path below.
    if (!set_canceller(conn->canceller())) return fail(db_error(std::string(k_err_read_cancelled)));
    VL_TRY(conn->execute(kind == SqlKind::MySql ? "START TRANSACTION READ ONLY" : "BEGIN READ ONLY", {}));
    if (!set_canceller(conn->canceller())) return fail(db_error(std::string(k_err_read_cancelled)));
    auto rows = query_json_rows_on(*conn, kind, clean_query_text(text), keep);
    (void)conn->execute("ROLLBACK", {});
    // Session locks outlive the transaction and, after the close, last until the server has ended the
    // session: released here so none is held once the job has ended.
    (void)conn->execute(kind == SqlKind::MySql ? "SELECT RELEASE_ALL_LOCKS()" : "SELECT pg_advisory_unlock_all()", {});
    set_canceller(nullptr);
    return rows;
}

}  // namespace velorn::core::db
