#pragma once
// A pool of SQL connections for one session: at most `max_size` connections, made on demand; callers
// wait for one in arrival order up to the acquire time-out; a connection idle too long or too old is
// retired, and an idle one is tested before it is handed out. `close` refuses new requests, wakes the
// waiters with a failure, closes the idle connections, cancels the statements running on the lent
// ones and waits until every lent one has come back; those still out after `cancel_grace` are cut
// off (their sockets shut down), so a server that ignores the cancel cannot hold the close.
// Thread-safe; `acquire` and `close` block, so they run on blocking-pool threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "core/src/db/sql_conn.hpp"

namespace velorn::core::db {

inline constexpr std::string_view k_err_pool_timeout = "pool timed out while waiting for an open connection";
inline constexpr std::string_view k_err_pool_closed = "attempted to acquire a connection on a closed pool";

struct PoolOptions {
    std::size_t max_size = 3;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1800};
    std::chrono::milliseconds cancel_grace{10'000};
    const Clock* clock = &SystemClock::instance();  // for idle and age; outlives the pool
};

class SqlPool : public std::enable_shared_from_this<SqlPool> {
  public:
    using Connector = std::function<Result<std::unique_ptr<SqlConn>>()>;

    // A lent connection; going out of scope gives it back.
    class Lease {
      public:
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        SqlConn& conn() { return *m_conn; }
        SqlConn* operator->() { return m_conn.get(); }
        // The connection is broken or in an unknown state: it is closed instead of kept.
        void discard() { m_discard = true; }

      private:
        friend class SqlPool;
        Lease(std::shared_ptr<SqlPool> pool, std::unique_ptr<SqlConn> conn,
              std::chrono::steady_clock::time_point born);
        std::shared_ptr<SqlPool> m_pool;
        std::uint64_t m_id = 0;
        std::unique_ptr<SqlConn> m_conn;
        std::chrono::steady_clock::time_point m_born;
        bool m_discard = false;
    };

    static std::shared_ptr<SqlPool> create(Connector connector, PoolOptions options);
    SqlPool(Connector connector, PoolOptions options);  // use create(): leases hold the pool shared
    ~SqlPool();

    Result<Lease> acquire();
    // Idempotent; every caller waits for the lent connections.
    void close();
    // Asks the server to stop every statement running on a lent connection (the person stopped what
    // the session runs) and answers how many were asked. A statement the server stops fails with its
    // own error; one that ended first keeps its answer. The pool stays open; each of those connections
    // is closed when it comes back, since a late cancel could stop the next statement on it.
    std::size_t cancel_running();

    std::size_t size() const;     // connections open now, lent and idle
    std::size_t waiting() const;  // callers waiting for a connection

  private:
    struct Idle {
        std::unique_ptr<SqlConn> conn;
        std::chrono::steady_clock::time_point born;
        std::chrono::steady_clock::time_point since;
    };
    void give_back(std::uint64_t lease, std::unique_ptr<SqlConn> conn, std::chrono::steady_clock::time_point born,
                   bool discard);
    std::uint64_t watch_locked(const SqlConn& conn);
    Lease lend(std::uint64_t id, std::unique_ptr<SqlConn> conn, std::chrono::steady_clock::time_point born);
    std::vector<std::unique_ptr<SqlConn>> take_expired_locked();

    Connector m_connector;
    PoolOptions m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Idle> m_idle;
    std::deque<std::uint64_t> m_waiters;  // tickets in arrival order
    std::uint64_t m_next_ticket = 0;
    std::size_t m_open = 0;  // lent + idle + being connected
    // By lease, what stops its statement: from before the test that precedes the hand-out until the
    // reset after it, so that no wait on the server is out of the close's reach.
    std::map<std::uint64_t, std::shared_ptr<SqlCancel>> m_lent;
    std::set<std::uint64_t> m_cancelled;  // lent connections a cancel was sent on: closed when back
    std::uint64_t m_next_lease = 0;
    bool m_closed = false;
};

}  // namespace velorn::core::db
