#include "core/src/db/read_only_query.hpp"

#include <algorithm>

namespace velorn::core::db {

namespace {
constexpr std::chrono::milliseconds k_cancel_again{250};
}  // namespace

ReadOnlyQuery::ReadOnlyQuery(std::chrono::milliseconds cut_after) : m_cut_after(cut_after) {}

bool ReadOnlyQuery::set_canceller(std::shared_ptr<SqlCancel> canceller) {
    std::lock_guard lock(m_mutex);
    m_canceller = std::move(canceller);
    m_changed.notify_all();
    return !m_cancelled;
}

void ReadOnlyQuery::cancel() {
    std::shared_ptr<SqlCancel> canceller;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        canceller = m_canceller;
    }
    if (!canceller) return;
    const auto deadline = std::chrono::steady_clock::now() + m_cut_after;
    const auto ended = [&] { return m_canceller != canceller; };
    // A request that reaches the server while it still reads the statement in is dropped there: asked
    // again until the run ends.
    for (;;) {
        canceller->cancel(deadline);
        std::unique_lock lock(m_mutex);
        const auto again = std::min(deadline, std::chrono::steady_clock::now() + k_cancel_again);
        if (m_changed.wait_until(lock, again, ended)) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // A server that does not stop the statement cannot hold the job: its connection is cut off.
    canceller->cut_off();
}

Result<JsonRows> ReadOnlyQuery::run(SqlConnectParams params, const std::string& text, std::size_t keep,
                                    std::size_t keep_bytes) {
    params.read_only = true;
    const SqlKind kind = params.kind;
    auto conn = VL_TRY(kind == SqlKind::MySql ? mysql_connect(params) : pg_connect(params));
    // The connection closes when `conn` goes, on every path below, once the canceller is let go.
    struct Release {
        ReadOnlyQuery& query;
        ~Release() { query.set_canceller(nullptr); }
    } release{*this};
    if (!set_canceller(conn->canceller())) return fail(db_error(std::string(k_err_read_cancelled)));
    VL_TRY(conn->execute(kind == SqlKind::MySql ? "START TRANSACTION READ ONLY" : "BEGIN READ ONLY", {}));
    if (cancelled()) return fail(db_error(std::string(k_err_read_cancelled)));
    auto rows = query_json_rows_on(*conn, kind, clean_query_text(text), keep, keep_bytes);
    (void)conn->execute("ROLLBACK", {});
    // Session locks outlive the transaction and, after the close, last until the server has ended the
    // session: released here so none is held once the job has ended.
    (void)conn->execute(kind == SqlKind::MySql ? "SELECT RELEASE_ALL_LOCKS()" : "SELECT pg_advisory_unlock_all()", {});
    return rows;
}

bool ReadOnlyQuery::cancelled() {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

}  // namespace velorn::core::db
