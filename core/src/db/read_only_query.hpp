#pragma once
// One statement read on a connection of its own, never a pooled session's: the server itself holds
// it to reading (BEGIN READ ONLY / START TRANSACTION READ ONLY, sent apart from the text), ROLLBACK
// ends the transaction and the connection is closed on every exit. Blocks on the network: callers run
// it on the blocking pool; cancel() comes from any other thread (a job's time-out).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/db/db_ops.hpp"
#include "core/src/db/sql_connect.hpp"

namespace velorn::core::db {

inline constexpr std::string_view k_err_read_cancelled = "Sorgu iptal edildi";

class ReadOnlyQuery {
  public:
    // `cut_after`: how long a cancelled statement has to end before its connection is cut off.
    explicit ReadOnlyQuery(std::chrono::milliseconds cut_after = std::chrono::seconds(10));

    // The rows of `text` (cleaned as a query is: blanks and trailing semicolons off), whatever its
    // first word, at most `keep` of them held within `keep_bytes` (as db_query_json_rows) and all
    // counted; driver and server failures with the driver's text. `params.read_only` is forced on.
    Result<JsonRows> run(SqlConnectParams params, const std::string& text, std::size_t keep = k_keep_all_rows,
                         std::size_t keep_bytes = k_keep_all_rows);

    // Stops the running statement (PQcancel / KILL QUERY on a side connection, asked again every
    // quarter second until the run ends), and cuts its connection off when the statement has not
    // ended `cut_after` later; a run that has not reached its statement yet gives up before it.
    // Idempotent.
    void cancel();

  private:
    bool set_canceller(std::shared_ptr<SqlCancel> canceller);
    bool cancelled();

    const std::chrono::milliseconds m_cut_after;
    std::mutex m_mutex;
    std::condition_variable m_changed;  // the canceller was let go
    bool m_cancelled = false;
    std::shared_ptr<SqlCancel> m_canceller;
};

}  // namespace velorn::core::db
