// A MySQL or MariaDB connection on libmariadb. Statements go through the binary prepared-statement
// protocol, so values arrive typed; scripts go as one text query with multiple statements allowed.

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "core/src/db/mysql_tls_login.hpp"
#include "core/src/db/mysql_values.hpp"
#include "core/src/db/row_json.hpp"
#include "core/src/db/sql_connect.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::db {
namespace {

// The library keeps its own copy of the password on the handle and frees it without wiping it.
void close_wiped(MYSQL* m) {
    if (m->passwd) secret_store::wipe_memory(m->passwd, std::strlen(m->passwd));
    mysql_close(m);
}

Error mysql_error_of(unsigned err, const char* sqlstate, const char* message) {
    if (err >= CR_MIN_ERROR)
        return db_error(std::string("error communicating with database: ") + message,
                        err == CR_SSL_CONNECTION_ERROR);
    return db_error(fmt::format("error returned from database: {} ({}): {}", err, sqlstate, message));
}

// Storage behind one bound parameter; the vector holding these is sized before binding.
struct ParamStore {
    long long i = 0;
    double d = 0;
    signed char b = 0;
    std::string text;
};

void bind_param(MYSQL_BIND& bind, ParamStore& store, const nlohmann::json& v) {
    std::memset(&bind, 0, sizeof bind);
    if (v.is_null()) {
        bind.buffer_type = MYSQL_TYPE_NULL;
    } else if (v.is_boolean()) {
        store.b = v.get<bool>() ? 1 : 0;
        bind.buffer_type = MYSQL_TYPE_TINY;
        bind.buffer = &store.b;
    } else if (v.is_number_unsigned()) {
        store.i = static_cast<long long>(v.get<std::uint64_t>());
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &store.i;
        bind.is_unsigned = 1;
    } else if (v.is_number_integer()) {
        store.i = v.get<std::int64_t>();
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &store.i;
    } else if (v.is_number_float()) {
        store.d = v.get<double>();
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &store.d;
    } else {
        store.text = v.is_string() ? v.get<std::string>()
                                   : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = store.text.data();
        bind.buffer_length = store.text.size();
    }
}

// Storage behind one result column.
struct ColumnStore {
    enum class Read { Int, Float, Double, Decimal, Bit, Date, DateTime, Time, Bytes } read = Read::Bytes;
    bool is_unsigned = false;
    bool binary = false;
    unsigned bits = 0;
    long long i = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string bytes;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

void bind_column(MYSQL_BIND& bind, ColumnStore& c, const MYSQL_FIELD& f) {
    std::memset(&bind, 0, sizeof bind);
    bind.is_null = &c.is_null;
    bind.error = &c.error;
    bind.length = &c.length;
    c.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    c.binary = (f.flags & BINARY_FLAG) != 0;
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_YEAR:
            c.read = ColumnStore::Read::Int;
            bind.buffer_type = MYSQL_TYPE_LONGLONG;
            bind.buffer = &c.i;
            bind.is_unsigned = c.is_unsigned || f.type == MYSQL_TYPE_YEAR;
            c.is_unsigned = bind.is_unsigned;
            return;
        case MYSQL_TYPE_FLOAT:
            c.read = ColumnStore::Read::Float;
            bind.buffer_type = MYSQL_TYPE_FLOAT;
            bind.buffer = &c.f;
            return;
        case MYSQL_TYPE_DOUBLE:
            c.read = ColumnStore::Read::Double;
            bind.buffer_type = MYSQL_TYPE_DOUBLE;
            bind.buffer = &c.d;
            return;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            c.read = ColumnStore::Read::Date;
            bind.buffer_type = MYSQL_TYPE_DATE;
            bind.buffer = &c.t;
            return;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATETIME2:
        case MYSQL_TYPE_TIMESTAMP2:
            c.read = ColumnStore::Read::DateTime;
            bind.buffer_type = MYSQL_TYPE_DATETIME;
            bind.buffer = &c.t;
            return;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2:
            c.read = ColumnStore::Read::Time;
            bind.buffer_type = MYSQL_TYPE_TIME;
            bind.buffer = &c.t;
            return;
        default:
            break;
    }
    if (f.type == MYSQL_TYPE_DECIMAL || f.type == MYSQL_TYPE_NEWDECIMAL) c.read = ColumnStore::Read::Decimal;
    if (f.type == MYSQL_TYPE_BIT) {
        c.read = ColumnStore::Read::Bit;
        c.bits = static_cast<unsigned>(f.length);
    }
    c.bytes.resize(std::clamp<unsigned long>(f.length, 1, 4096));  // grown when a cell is longer
    bind.buffer_type = MYSQL_TYPE_BLOB;
    bind.buffer = c.bytes.data();
    bind.buffer_length = c.bytes.size();
}

nlohmann::ordered_json column_value(const ColumnStore& c) {
    using Read = ColumnStore::Read;
    if (c.is_null) return nullptr;
    const auto raw = [&] { return std::string_view(c.bytes.data(), std::min<std::size_t>(c.length, c.bytes.size())); };
    switch (c.read) {
        case Read::Int:
            if (c.is_unsigned) return exact_integer(static_cast<std::uint64_t>(c.i));
            return exact_integer(static_cast<std::int64_t>(c.i));
        case Read::Float:
            if (!std::isfinite(c.f)) return nullptr;
            return static_cast<double>(c.f);
        case Read::Double:
            if (!std::isfinite(c.d)) return nullptr;
            return c.d;
        case Read::Decimal:
            return mysql_decimal_text(raw());
        case Read::Bit: {
            const std::uint64_t v = mysql_bit_value(raw());
            if (c.bits <= 1) return v != 0;
            return exact_integer(v);
        }
        case Read::Date:
            if (c.t.month == 0 || c.t.day == 0) return nullptr;
            return mysql_date_text(c.t.year, c.t.month, c.t.day);
        case Read::DateTime: {
            if (c.t.month == 0 || c.t.day == 0) return nullptr;
            std::string text = mysql_date_text(c.t.year, c.t.month, c.t.day);
            text += ' ';
            text += mysql_time_text(c.t.hour, c.t.minute, c.t.second, c.t.second_part);
            return text;
        }
        case Read::Time:
            if (c.t.day != 0 || c.t.hour >= 24) return nullptr;
            return mysql_time_text(c.t.hour, c.t.minute, c.t.second, c.t.second_part);
        case Read::Bytes:
            return utf8_lossy(raw());
    }
    return nullptr;
}

// KILL QUERY for the connection's thread, sent on a connection of its own with the same settings,
// whose every wait is bounded: a server that does not answer cannot hold the cancel.
class MySqlCancel final : public SqlCancel {
  public:
    MySqlCancel(std::shared_ptr<const SqlConnectParams> params, unsigned long thread, int socket)
        : m_params(std::move(params)), m_thread(thread), m_socket(socket) {}
    void cancel(std::chrono::steady_clock::time_point deadline) override {
        SqlConnectParams side_params = *m_params;
        side_params.read_only = false;
        // Each wait of the side connection gets what is left, in the library's whole seconds.
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        side_params.io_timeout = std::clamp(left, std::chrono::seconds(1), std::chrono::seconds(30));
        auto side = mysql_connect(side_params);
        if (side) (void)(*side)->execute(fmt::format("KILL QUERY {}", m_thread), {});
    }
    void cut_off() override { m_socket.shut_down(); }

  private:
    std::shared_ptr<const SqlConnectParams> m_params;
    unsigned long m_thread;
    SocketHold m_socket;
};

class MySqlConn final : public SqlConn {
  public:
    MySqlConn(MYSQL* m, const SqlConnectParams& params)
        : m_mysql(m), m_params(std::make_shared<const SqlConnectParams>(params)) {}
    ~MySqlConn() override { close_wiped(m_mysql); }

    std::shared_ptr<SqlCancel> canceller() const override {
        return std::make_shared<MySqlCancel>(m_params, mysql_thread_id(m_mysql),
                                             static_cast<int>(mysql_get_socket(m_mysql)));
    }

    Result<void> query_rows(std::string_view sql, const std::vector<nlohmann::json>& params, RowSink& sink) override {
        std::uint64_t affected = 0;
        return run_prepared(sql, params, &sink, affected);
    }

    Result<std::uint64_t> execute(std::string_view sql, const std::vector<nlohmann::json>& params) override {
        std::uint64_t affected = 0;
        VL_TRY(run_prepared(sql, params, nullptr, affected));
        return affected;
    }

    Result<std::uint64_t> run_script(std::string_view sql) override {
        if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) return fail(last_error());
        std::uint64_t total = 0;
        for (;;) {
            VL_TRY(drop_result(total));
            const int next = mysql_next_result(m_mysql);
            if (next > 0) return fail(last_error());
            if (next < 0) break;
        }
        return total;
    }

    bool ping() override { return mysql_ping(m_mysql) == 0; }

    bool reset() override {
        if (!(m_mysql->server_status & SERVER_STATUS_IN_TRANS)) return true;
        return mysql_rollback(m_mysql) == 0;
    }

    Backslashes backslashes() const override {
        return (m_mysql->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) ? Backslashes::Plain
                                                                            : Backslashes::Escape;
    }

  private:
    Error last_error() const {
        return mysql_error_of(mysql_errno(m_mysql), mysql_sqlstate(m_mysql), mysql_error(m_mysql));
    }

    struct StmtClose {
        void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
    };
    struct ResFree {
        void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
    };

    // The statement's error, or the connection's when the library left it there (an unbuffered
    // fetch that the server ends with an error).
    Error stmt_error(MYSQL_STMT* st) const {
        if (mysql_stmt_errno(st) == 0 && mysql_errno(m_mysql) != 0) return last_error();
        return mysql_error_of(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
    }

    Result<void> run_prepared(std::string_view sql, const std::vector<nlohmann::json>& params, RowSink* rows,
                              std::uint64_t& affected) {
        std::unique_ptr<MYSQL_STMT, StmtClose> st(mysql_stmt_init(m_mysql));
        if (!st) return fail(last_error());
        if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
            if (mysql_stmt_errno(st.get()) == ER_UNSUPPORTED_PS && params.empty())
                return run_text(sql, rows, affected);
            return fail(stmt_error(st.get()));
        }
        std::vector<ParamStore> stores(params.size());
        std::vector<MYSQL_BIND> binds(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) bind_param(binds[i], stores[i], params[i]);
        if (mysql_stmt_param_count(st.get()) != params.size())
            return fail(db_error(fmt::format("error returned from database: the statement takes {} values, {} given",
                                             mysql_stmt_param_count(st.get()), params.size())));
        if (!params.empty() && mysql_stmt_bind_param(st.get(), binds.data())) return fail(stmt_error(st.get()));
        if (mysql_stmt_execute(st.get()) != 0) return fail(stmt_error(st.get()));
        std::unique_ptr<MYSQL_RES, ResFree> meta(mysql_stmt_result_metadata(st.get()));
        if (!meta) {
            const auto n = mysql_stmt_affected_rows(st.get());
            affected = n == static_cast<my_ulonglong>(-1) ? 0 : n;
            return {};
        }
        // Rows are fetched one by one from the socket (not stored first): a cell longer than its
        // buffer is read whole with mysql_stmt_fetch_column and the buffer grows for the rows after.
        const unsigned ncols = mysql_num_fields(meta.get());
        MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
        std::vector<ColumnStore> cols(ncols);
        std::vector<MYSQL_BIND> out(ncols);
        for (unsigned i = 0; i < ncols; ++i) bind_column(out[i], cols[i], fields[i]);
        if (ncols && mysql_stmt_bind_result(st.get(), out.data())) return fail(stmt_error(st.get()));
        if (rows) {
            std::vector<std::string> names;
            for (unsigned i = 0; i < ncols; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
            rows->columns(std::move(names));
        }
        for (;;) {
            const int rc = mysql_stmt_fetch(st.get());
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) return fail(stmt_error(st.get()));
            if (!rows) continue;
            if (rc == MYSQL_DATA_TRUNCATED) VL_TRY(fetch_long_cells(st.get(), cols, out));
            std::vector<nlohmann::ordered_json> row;
            row.reserve(ncols);
            for (auto& c : cols) row.push_back(column_value(c));
            rows->row(row);
        }
        // Later results (a procedure's) are dropped, but a failure among them fails the statement.
        while (mysql_stmt_more_results(st.get())) {
            const int next = mysql_stmt_next_result(st.get());
            if (next > 0) return fail(stmt_error(st.get()));
            if (next < 0) break;
        }
        return {};
    }

    // The byte cells the last fetch cut short, read whole; their buffers keep the larger size.
    Result<void> fetch_long_cells(MYSQL_STMT* st, std::vector<ColumnStore>& cols, std::vector<MYSQL_BIND>& out) {
        bool grown = false;
        for (unsigned i = 0; i < cols.size(); ++i) {
            auto& c = cols[i];
            if (c.is_null || out[i].buffer_type != MYSQL_TYPE_BLOB || c.length <= c.bytes.size()) continue;
            c.bytes.resize(c.length);
            out[i].buffer = c.bytes.data();
            out[i].buffer_length = c.bytes.size();
            if (mysql_stmt_fetch_column(st, &out[i], i, 0) != 0) return fail(stmt_error(st));
            grown = true;
        }
        if (grown && mysql_stmt_bind_result(st, out.data())) return fail(stmt_error(st));
        return {};
    }

    // Statements the server cannot prepare: one text query, values as the text protocol gives them.
    Result<void> run_text(std::string_view sql, RowSink* rows, std::uint64_t& affected) {
        if (mysql_real_query(m_mysql, sql.data(), sql.size()) != 0) return fail(last_error());
        std::unique_ptr<MYSQL_RES, ResFree> res(mysql_use_result(m_mysql));
        if (!res) {
            if (mysql_field_count(m_mysql) != 0) return fail(last_error());
            const auto n = mysql_affected_rows(m_mysql);
            affected = n == static_cast<my_ulonglong>(-1) ? 0 : n;
        } else {
            const unsigned ncols = mysql_num_fields(res.get());
            MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
            if (rows) {
                std::vector<std::string> names;
                for (unsigned i = 0; i < ncols; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
                rows->columns(std::move(names));
            }
            while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
                if (!rows) continue;
                const unsigned long* lens = mysql_fetch_lengths(res.get());
                std::vector<nlohmann::ordered_json> row;
                for (unsigned i = 0; i < ncols; ++i)
                    row.push_back(r[i] ? nlohmann::ordered_json(utf8_lossy(std::string_view(r[i], lens[i])))
                                       : nlohmann::ordered_json(nullptr));
                rows->row(row);
            }
            if (mysql_errno(m_mysql)) return fail(last_error());
        }
        res.reset();
        for (std::uint64_t later = 0;;) {
            const int next = mysql_next_result(m_mysql);
            if (next > 0) return fail(last_error());
            if (next < 0) break;
            VL_TRY(drop_result(later));
        }
        return {};
    }

    // The current result of a text query read to its end and dropped, a row at a time (never stored
    // whole); a count without rows is added to `total`. A failure the server sends among the rows fails.
    Result<void> drop_result(std::uint64_t& total) {
        if (std::unique_ptr<MYSQL_RES, ResFree> res{mysql_use_result(m_mysql)}) {
            while (mysql_fetch_row(res.get())) {
            }
            if (mysql_errno(m_mysql)) return fail(last_error());
        } else if (mysql_field_count(m_mysql) == 0) {
            const auto n = mysql_affected_rows(m_mysql);
            if (n != static_cast<my_ulonglong>(-1)) total += n;
        } else {
            return fail(last_error());
        }
        return {};
    }

    MYSQL* m_mysql;
    std::shared_ptr<const SqlConnectParams> m_params;  // for the side connection of a cancel, shared with it
};

}  // namespace

Result<std::unique_ptr<SqlConn>> mysql_connect(const SqlConnectParams& p) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) return fail(db_error("error communicating with database: out of memory"));
    const unsigned timeout =
        p.io_timeout.count() > 0 ? static_cast<unsigned>(std::min<std::int64_t>(p.io_timeout.count(), 30)) : 30;
    const unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" means TCP here, never the local socket
    const my_bool on = 1;
    const unsigned off = 0;
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);  // a server may never ask for a local file
    // The library holds a row whole (one packet, up to 1 GiB by default) before handing it out: a server
    // may send at most this for one, as for PostgreSQL.
    const unsigned long max_packet = 64ul << 20;
    mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
    if (p.io_timeout.count() > 0) {
        const auto io = static_cast<unsigned>(p.io_timeout.count());
        mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &io);
        mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &io);
    }
    switch (p.tls) {
        case SqlTlsMode::Disable:
            guard_plain_login(m);
            break;
        case SqlTlsMode::Prefer:
            mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
            guard_plain_login(m);
            break;
        case SqlTlsMode::Require:
            mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
            require_tls_before_login(m);
            break;
        case SqlTlsMode::VerifyFull:
            mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
            mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
            mysql_options(m, MYSQL_OPT_SSL_CA, p.ca_file.c_str());
            require_tls_before_login(m);
            break;
    }
    const unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS;
    if (!mysql_real_connect(m, p.host.c_str(), p.user.c_str(), p.password.c_str(), p.database.c_str(), p.port,
                            nullptr, flags)) {
        Error e = mysql_error_of(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
        close_wiped(m);
        return fail(std::move(e));
    }
    // A mode that requires TLS never goes on in plain text, whatever the library made of the options.
    if ((p.tls == SqlTlsMode::Require || p.tls == SqlTlsMode::VerifyFull) && !mysql_get_ssl_cipher(m)) {
        close_wiped(m);
        return fail(db_error("error communicating with database: TLS was required, but the server does not offer it",
                             true));
    }
    auto conn = std::make_unique<MySqlConn>(m, p);
    if (p.read_only) {
        auto ro = conn->execute("SET SESSION TRANSACTION READ ONLY", {});
        if (!ro) return fail(std::move(ro).error());
    }
    return std::unique_ptr<SqlConn>(std::move(conn));
}

}  // namespace velorn::core::db
