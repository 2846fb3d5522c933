#pragma once
// The SQL session table: session id (matched byte for byte) to the session's kind and connection
// pool. The front end's sessions and the agent's ("agent-{jobId}") share it. The lock is held only to
// find, insert or remove an entry; connecting, statements and the close of a pool run outside it.
// Every function here blocks: callers run it on the blocking pool.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/src/base/error.hpp"
#include "core/src/db/sql_connect.hpp"
#include "core/src/db/sql_pool.hpp"
#include "core/src/db/sql_text.hpp"

namespace velorn::core::db {

// One session: its kind and a shared handle to its pool (a copy shares the pool).
struct DbSession {
    SqlKind kind = SqlKind::Postgres;
    std::shared_ptr<SqlPool> pool;
};

struct DbOpenRequest {
    std::string session_id;
    std::optional<std::string> db_type;  // absent: "postgresql"
    std::string host;
    std::uint16_t port = 0;
    std::string database;
    std::string username;
    std::optional<secret_store::SecretText> password;  // absent: empty
    std::optional<std::string> ssl_mode;
    bool read_only = false;
};

class DbState {
  public:
    struct Options {
        PoolOptions pool;
        std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";  // roots of verified connections
    };
    DbState() = default;
    explicit DbState(Options options) : m_options(std::move(options)) {}

    const Options& options() const { return m_options; }

  private:
    friend Result<void> db_open_session(DbState&, const DbOpenRequest&);
    friend void db_close_session(DbState&, const std::string&);
    friend void db_close_all(DbState&);
    friend Result<DbSession> db_session_get(const DbState&, const std::string&);

    Options m_options;
    mutable std::mutex m_mutex;  // guards the two below
    std::unordered_map<std::string, DbSession> m_sessions;
    // The connects under way, by id: a close sets their flag, and such a connect keeps nothing.
    std::unordered_multimap<std::string, std::shared_ptr<bool>> m_connecting;
};

// Connects once (the session's test) and only then stores the session, replacing one of the same id
// (whose pool is released, not closed: statements running on it finish). Fails with the SQL Server
// refusal or "Bağlantı hatası: ..." and stores nothing.
Result<void> db_open_session(DbState& state, const DbOpenRequest& request);
// Removes the session, then closes its pool and waits until its lent connections are back and closed.
// The table stays usable meanwhile. A connect under way for the id is given up: it closes what it
// opened and fails ("Bağlantı hatası: the session was closed while it connected").
void db_close_session(DbState& state, const std::string& session_id);
// Closes every session, as at exit: the connects under way are given up, the statements running in all
// of them are asked to stop (every server before waiting on any), then each pool is closed as
// db_close_session closes it. A statement the person left running would otherwise hold its blocking
// thread, and the exit that waits for that pool, until it ended by itself.
void db_close_all(DbState& state);
// The session, or "Veritabanı oturumu bulunamadı".
Result<DbSession> db_session_get(const DbState& state, const std::string& session_id);
// Stops the statements the session runs now (SqlPool::cancel_running); the session stays open. Answers
// how many were asked to stop, or "Veritabanı oturumu bulunamadı".
Result<std::size_t> db_cancel_running(const DbState& state, const std::string& session_id);

}  // namespace velorn::core::db
