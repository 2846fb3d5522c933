#pragma once
// One connection of a SQL driver, used by one thread at a time (the pool lends it out). Every call
// blocks on the network: callers are blocking-pool threads, never the GTK thread or a runtime worker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/base/listing_limits.hpp"
#include "core/src/db/sql_text.hpp"

namespace velorn::core::db {

// The rows of one result. PostgreSQL cells are the server's text (or null); MySQL cells are already
// converted by column type. `columns` keeps repeated names.
struct SqlRows {
    std::vector<std::string> columns;
    std::vector<std::vector<nlohmann::ordered_json>> rows;
};

// Driver errors carry the driver's display text as the user text. Codes tell the kinds apart.
inline constexpr std::string_view k_code_db = "db";
inline constexpr std::string_view k_code_db_tls = "db_tls";
// A server's text (its error, or the connection failure it caused) goes to the page: past
// `k_db_text_bytes` it is cut on a character boundary and ends in "…".
inline constexpr std::size_t k_db_text_bytes = 64 * 1024;
Error db_error(std::string text, bool tls = false);

// A statement whose rows are gathered answered with more of them (or of their values' bytes) than the
// caller holds: a server may send rows without end, a catalogue may name millions of tables.
inline constexpr std::string_view k_err_rows_held =
    "error returned from database: the answer has more rows than are held here";

// How long a cancel request may take when its caller has no limit of its own.
inline constexpr std::chrono::seconds k_cancel_limit{10};

// Stops what runs on one connection, from any thread; harmless once the statement or the connection
// has ended (it holds what it needs, not the connection).
class SqlCancel {
  public:
    virtual ~SqlCancel() = default;
    // Asks the server to stop the statement; returns once it has taken the request, or about at
    // `deadline` whatever the server does (MySQL: each wait of the side connection gets what is left,
    // at least a second).
    virtual void cancel(std::chrono::steady_clock::time_point deadline) = 0;
    // For a server that does not stop (or a network that no longer carries anything): shuts the
    // connection's socket down, so the read it waits in fails at once and the connection is unusable.
    virtual void cut_off() {}
};

// Takes a result row by row as the server sends it: `columns` once, before the first row.
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual void columns(std::vector<std::string> names) = 0;
    virtual void row(std::vector<nlohmann::ordered_json>& cells) = 0;
    // A row of one text cell, offered as the driver holds it before any cell is made: true when the
    // sink took it, false to have it through row() as usual.
    virtual bool row_text(std::string_view /*cell*/) { return false; }
};

// A descriptor of its own for a connection's socket, for a canceller: shutting the socket down from
// another thread makes the connection's reads and writes fail at once, and is safe at any time, since
// the number cannot be reused while this holds it (after the connection's close it shuts nothing that
// matters). A negative socket holds nothing.
class SocketHold {
  public:
    explicit SocketHold(int socket);
    SocketHold(const SocketHold&) = delete;
    SocketHold& operator=(const SocketHold&) = delete;
    ~SocketHold();
    void shut_down() const;

  private:
    int m_fd = -1;
};

class SqlConn {
  public:
    virtual ~SqlConn() = default;

    // One prepared statement with the values bound in order (none for most calls); the rows go to
    // the sink as they arrive, none held here. After a failure the sink may have taken some rows.
    virtual Result<void> query_rows(std::string_view sql, const std::vector<nlohmann::json>& params,
                                    RowSink& sink) = 0;
    // The same, all rows gathered, at most `held` of them (`entries` rows, `name_bytes` bytes of their
    // cells): past either the statement fails (k_err_rows_held), nothing more is kept, and the
    // connection is cut off (its socket shut), so a server that sends rows without end is not read on.
    Result<SqlRows> query(std::string_view sql, const std::vector<nlohmann::json>& params,
                          const ListingLimits& held = {});
    // One prepared statement; the affected-row count. Rows it returns are dropped.
    virtual Result<std::uint64_t> execute(std::string_view sql, const std::vector<nlohmann::json>& params) = 0;
    // The text as one plain execution that may hold several statements; the summed count.
    virtual Result<std::uint64_t> run_script(std::string_view sql) = 0;
    // Whether the connection still answers; run before the pool hands it out.
    virtual bool ping() = 0;
    // Ends a transaction a script left open, before the connection goes back to the pool. False when
    // the connection cannot be reused.
    virtual bool reset() = 0;
    // How the server reads backslashes in quoted strings on this connection.
    virtual Backslashes backslashes() const = 0;
    // What stops this connection's running statement (null: nothing can).
    virtual std::shared_ptr<SqlCancel> canceller() const { return nullptr; }
};

}  // namespace velorn::core::db
