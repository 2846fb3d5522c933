#include "core/src/db/sql_pool.hpp"

#include <algorithm>

#include "core/src/base/utf8.hpp"

namespace velorn::core::db {

Error db_error(std::string text, bool tls) {
    if (text.size() > k_db_text_bytes) {
        text.resize(cut_to_bytes(text, k_db_text_bytes).size());
        text += "…";
    }
    return Error{std::string(tls ? k_code_db_tls : k_code_db), {}, std::move(text), 0};
}

SqlPool::Lease::Lease(std::shared_ptr<SqlPool> pool, std::unique_ptr<SqlConn> conn,
                      std::chrono::steady_clock::time_point born)
    : m_pool(std::move(pool)), m_conn(std::move(conn)), m_born(born) {}

SqlPool::Lease::~Lease() {
    if (m_pool && m_conn) m_pool->give_back(m_id, std::move(m_conn), m_born, m_discard);
}

std::uint64_t SqlPool::watch_locked(const SqlConn& conn) {
    const std::uint64_t id = ++m_next_lease;
    if (auto cancel = conn.canceller()) m_lent.emplace(id, std::move(cancel));
    return id;
}

SqlPool::Lease SqlPool::lend(std::uint64_t id, std::unique_ptr<SqlConn> conn,
                             std::chrono::steady_clock::time_point born) {
    Lease lease(shared_from_this(), std::move(conn), born);
    lease.m_id = id;
    return lease;
}

std::shared_ptr<SqlPool> SqlPool::create(Connector connector, PoolOptions options) {
    return std::make_shared<SqlPool>(std::move(connector), options);
}

SqlPool::SqlPool(Connector connector, PoolOptions options)
    : m_connector(std::move(connector)), m_options(options) {}

SqlPool::~SqlPool() = default;

std::size_t SqlPool::size() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

std::size_t SqlPool::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

std::vector<std::unique_ptr<SqlConn>> SqlPool::take_expired_locked() {
    std::vector<std::unique_ptr<SqlConn>> out;
    const auto now = m_options.clock->now();
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        if (now - it->since >= m_options.idle_timeout || now - it->born >= m_options.max_lifetime) {
            out.push_back(std::move(it->conn));
            it = m_idle.erase(it);
            --m_open;
        } else {
            ++it;
        }
    }
    return out;
}

Result<SqlPool::Lease> SqlPool::acquire() {
    const auto deadline = std::chrono::steady_clock::now() + m_options.acquire_timeout;
    std::vector<std::unique_ptr<SqlConn>> retired;  // closed after the lock is released
    std::unique_lock lock(m_mutex);
    if (m_closed) return fail(db_error(std::string(k_err_pool_closed)));
    const std::uint64_t ticket = m_next_ticket++;
    m_waiters.push_back(ticket);
    const auto leave = [&] {
        m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), ticket));
        m_changed.notify_all();
    };
    for (;;) {
        for (auto& c : take_expired_locked()) retired.push_back(std::move(c));
        if (m_closed) {
            leave();
            return fail(db_error(std::string(k_err_pool_closed)));
        }
        if (m_waiters.front() == ticket) {
            if (!m_idle.empty()) {
                Idle idle = std::move(m_idle.back());
                m_idle.pop_back();
                m_waiters.pop_front();
                const std::uint64_t id = watch_locked(*idle.conn);
                m_changed.notify_all();
                lock.unlock();
                const bool alive = idle.conn->ping();
                lock.lock();
                // Nothing is handed out once the close has begun: it may have cut the lent ones off already.
                if (alive && !m_closed) {
                    lock.unlock();
                    return lend(id, std::move(idle.conn), idle.born);
                }
                m_lent.erase(id);
                lock.unlock();
                idle.conn.reset();
                lock.lock();
                --m_open;
                m_waiters.push_front(ticket);
                m_changed.notify_all();
                continue;
            }
            if (m_open < m_options.max_size) {
                ++m_open;
                m_waiters.pop_front();
                m_changed.notify_all();
                lock.unlock();
                auto conn = m_connector();
                lock.lock();
                if (conn && !m_closed) {
                    const std::uint64_t id = watch_locked(**conn);
                    lock.unlock();
                    return lend(id, std::move(*conn), m_options.clock->now());
                }
                lock.unlock();
                Error error = db_error(std::string(k_err_pool_closed));
                if (conn)
                    conn->reset();  // the new connection closes here, outside the lock
                else
                    error = std::move(conn).error();
                lock.lock();
                --m_open;
                m_changed.notify_all();
                return fail(std::move(error));
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            leave();
            return fail(db_error(std::string(k_err_pool_timeout)));
        }
        m_changed.wait_until(lock, deadline);
    }
}

void SqlPool::give_back(std::uint64_t lease, std::unique_ptr<SqlConn> conn,
                        std::chrono::steady_clock::time_point born, bool discard) {
    bool closed = false;
    {
        std::lock_guard lock(m_mutex);
        closed = m_closed;
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled.contains(lease)) discard = true;
    }
    if (!discard && !closed && !conn->reset()) discard = true;
    {
        std::lock_guard lock(m_mutex);
        m_lent.erase(lease);
        m_cancelled.erase(lease);
        const auto now = m_options.clock->now();
        if (!discard && !m_closed && now - born < m_options.max_lifetime) {
            m_idle.push_back(Idle{std::move(conn), born, now});
            m_changed.notify_all();
            return;
        }
    }
    conn.reset();  // closed outside the lock, and counted out only once it is closed
    std::lock_guard lock(m_mutex);
    --m_open;
    m_changed.notify_all();
}

std::size_t SqlPool::cancel_running() {
    std::vector<std::shared_ptr<SqlCancel>> running;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [lease, cancel] : m_lent) {
            running.push_back(cancel);
            m_cancelled.insert(lease);
        }
    }
    // Sent outside the lock: each request waits on a side connection to the server.
    const auto deadline = std::chrono::steady_clock::now() + m_options.cancel_grace;
    for (auto& cancel : running) cancel->cancel(deadline);
    return running.size();
}

void SqlPool::close() {
    std::deque<Idle> idle;
    std::vector<std::shared_ptr<SqlCancel>> running;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        idle.swap(m_idle);
        for (auto& [lease, cancel] : m_lent) running.push_back(cancel);
        m_changed.notify_all();
    }
    // A statement still running would hold the close for as long as it runs.
    const auto deadline = std::chrono::steady_clock::now() + m_options.cancel_grace;
    for (auto& cancel : running) cancel->cancel(deadline);
    const std::size_t closed_idle = idle.size();
    idle.clear();
    std::unique_lock lock(m_mutex);
    m_open -= closed_idle;
    m_changed.notify_all();
    const auto done = [&] { return m_open == 0; };
    if (!m_changed.wait_until(lock, deadline, done))
        for (auto& [lease, cancel] : m_lent) cancel->cut_off();
    m_changed.wait(lock, done);
}

}  // namespace velorn::core::db
