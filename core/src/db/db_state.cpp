#include "core/src/db/db_state.hpp"

#include "core/src/base/multimap_erase.hpp"

#include <vector>

namespace velorn::core::db {

Result<void> db_open_session(DbState& state, const DbOpenRequest& request) {
    const auto kind = sql_kind_of(request.db_type);
    if (!kind) return fail(Error::message(std::string(k_err_sql_server)));
    // Set by a close of the id while this connect runs: the session is then not kept.
    const auto given_up = std::make_shared<bool>(false);
    {
        std::lock_guard lock(state.m_mutex);
        state.m_connecting.emplace(request.session_id, given_up);
    }
    SqlConnectParams params;
    params.kind = *kind;
    params.host = request.host;
    params.port = request.port;
    params.database = request.database;
    params.user = request.username;
    if (request.password) params.password = *request.password;
    params.tls = sql_tls_mode(request.ssl_mode, request.host);
    params.read_only = request.read_only;
    params.ca_file = state.options().ca_file;
    SqlPool::Connector connector = [params] {
        return params.kind == SqlKind::MySql ? mysql_connect(params) : pg_connect(params);
    };
    auto pool = SqlPool::create(std::move(connector), state.options().pool);
    {
        auto first = pool->acquire();
        if (!first) {
            {
                std::lock_guard lock(state.m_mutex);
                (void)erase_entry_holding(state.m_connecting, request.session_id, given_up.get());
            }
            const Error& e = first.error();
            return fail(Error::message(
                db_connect_error_text(e.user_text.empty() ? e.text() : e.user_text, e.code == k_code_db_tls, params.tls)));
        }
    }
    std::shared_ptr<SqlPool> replaced;  // released after the lock
    {
        std::lock_guard lock(state.m_mutex);
        (void)erase_entry_holding(state.m_connecting, request.session_id, given_up.get());
        if (!*given_up) {
            auto& slot = state.m_sessions[request.session_id];
            replaced = std::move(slot.pool);
            slot = DbSession{*kind, std::move(pool)};
        }
    }
    if (*given_up) {
        pool->close();
        return fail(Error::message("Bağlantı hatası: the session was closed while it connected"));
    }
    return {};
}

void db_close_session(DbState& state, const std::string& session_id) {
    std::shared_ptr<SqlPool> pool;
    {
        std::lock_guard lock(state.m_mutex);
        auto [from, to] = state.m_connecting.equal_range(session_id);
        for (auto c = from; c != to; ++c) *c->second = true;
        auto it = state.m_sessions.find(session_id);
        if (it == state.m_sessions.end()) return;
        pool = std::move(it->second.pool);
        state.m_sessions.erase(it);
    }
    pool->close();
}

void db_close_all(DbState& state) {
    std::vector<std::shared_ptr<SqlPool>> pools;
    {
        std::lock_guard lock(state.m_mutex);
        for (auto& [id, given_up] : state.m_connecting) *given_up = true;
        for (auto& [id, session] : state.m_sessions) pools.push_back(std::move(session.pool));
        state.m_sessions.clear();
    }
    for (auto& pool : pools) (void)pool->cancel_running();
    for (auto& pool : pools) pool->close();
}

Result<DbSession> db_session_get(const DbState& state, const std::string& session_id) {
    std::lock_guard lock(state.m_mutex);
    auto it = state.m_sessions.find(session_id);
    if (it == state.m_sessions.end()) return fail(Error::message(std::string(k_err_no_session)));
    return it->second;
}

Result<std::size_t> db_cancel_running(const DbState& state, const std::string& session_id) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    return session.pool->cancel_running();
}

}  // namespace velorn::core::db
