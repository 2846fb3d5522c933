// A PostgreSQL connection on libpq. Statements with no bound values still go through the extended
// protocol (PQsendQueryParams), which refuses a text holding several statements; scripts use the simple one.

#include <fmt/format.h>
#include <libpq-fe.h>
#include <pg_config_manual.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "core/src/db/pg_cancel.hpp"
#include "core/src/db/pg_socket_relay.hpp"
#include "core/src/db/sql_connect.hpp"

namespace velorn::core::db {
namespace {

std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

const char* pg_sslmode(SqlTlsMode mode) {
    switch (mode) {
        case SqlTlsMode::VerifyFull: return "verify-full";
        case SqlTlsMode::Require: return "require";
        case SqlTlsMode::Disable: return "disable";
        case SqlTlsMode::Prefer: return "prefer";
    }
    return "prefer";
}

// Bound values travel as text with no declared type: the server infers it from the column.
std::optional<std::string> param_text(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::string_view k_err_nul = "NUL karakteri içeren metin gönderilemez";

// A replication stream the server started in answer to a statement: the connection is not reusable.
Error stream_error() { return db_error("error communicating with database: the server started a replication stream"); }

// libpq holds a row whole before handing it out, and keeps every parameter a server reports until the
// connection closes. So the server may send at most this while one piece of an answer (a row, a COPY
// line, a statement's end) is awaited, and over the connection's life at most this (and a 32nd of what
// was counted, for the transport's own bytes) of anything but the messages of results, notifications
// and notices. Past either the statement fails and the connection is cut off.
constexpr std::uint64_t k_max_piece_bytes = std::uint64_t{64} << 20;
constexpr std::uint64_t k_max_other_bytes = std::uint64_t{64} << 20;

Error piece_error() {
    return db_error(
        "error communicating with database: the server sent more than 64 MiB for one row of the answer");
}

Error other_error() {
    return db_error(
        "error communicating with database: the server sent more than 64 MiB besides the rows of "
        "its answers");
}

// What a result's rows took on the wire: per row kind, length and count, then each value's length and
// bytes.
std::uint64_t rows_size(const PGresult* r) {
    std::uint64_t size = 0;
    const int cols = PQnfields(r);
    for (int i = 0; i < PQntuples(r); ++i) {
        size += 7;
        for (int c = 0; c < cols; ++c) size += 4 + static_cast<std::uint64_t>(PQgetlength(r, i, c));
    }
    return size;
}

// What a request's answer takes besides its results: the acknowledgements of its parts, its closing
// ReadyForQuery and a record's framing when on TLS.
constexpr std::uint64_t k_round_trip_size = 64;

// What a result's messages other than its rows took on the wire: its description and its status or
// error.
std::uint64_t result_size(const PGresult* r) {
    std::uint64_t size = 0;
    const int cols = PQnfields(r);
    switch (PQresultStatus(r)) {
        case PGRES_TUPLES_OK:
            size += 7;
            for (int c = 0; c < cols; ++c) size += 19 + std::strlen(PQfname(r, c));
            [[fallthrough]];
        case PGRES_COMMAND_OK: return size + 6 + std::strlen(PQcmdStatus(const_cast<PGresult*>(r)));
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH: return size + 7 + 2 * static_cast<std::uint64_t>(cols) + 5;
        case PGRES_BAD_RESPONSE:
        case PGRES_NONFATAL_ERROR:
        case PGRES_FATAL_ERROR:
            size += 6;
            for (int code = 1; code < 256; ++code)
                if (const char* field = PQresultErrorField(r, code)) size += 2 + std::strlen(field);
            return size;
        case PGRES_EMPTY_QUERY: return 5;
        default: return 0;  // one row: its description counts with the statement's last result
    }
}

// The kernel's TCP_INFO answer as far as the bytes received (Linux 4.1); the C library's struct ends
// before them.
struct TcpInfoToReceived {
    tcp_info base;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
    std::uint64_t bytes_received;
};
static_assert(offsetof(TcpInfoToReceived, bytes_received) == 128);

// What the connection's TCP socket has received so far; none for another kind of socket.
std::optional<std::uint64_t> received_bytes(int socket) {
    TcpInfoToReceived info{};
    socklen_t len = sizeof info;
    if (socket < 0 || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info)
        return std::nullopt;
    return info.bytes_received;
}

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

std::uint64_t cmd_tuples(PGresult* r) {
    const char* t = PQcmdTuples(r);
    std::uint64_t n = 0;
    if (t && *t) std::from_chars(t, t + std::strlen(t), n);
    return n;
}

// PQcancel asks the server, on a connection of its own, to stop the backend's running statement; the
// wait for its answer is bounded.
class PgCancel final : public SqlCancel {
  public:
    // `relay`: the connection's, which its cancel request goes through too.
    PgCancel(PGcancel* c, int socket, std::shared_ptr<PgSocketRelay> relay)
        : m_cancel(c), m_socket(socket), m_relay(std::move(relay)) {}
    ~PgCancel() override { PQfreeCancel(m_cancel); }
    void cancel(std::chrono::steady_clock::time_point deadline) override { pg_cancel_within(m_cancel, deadline); }
    void cut_off() override { m_socket.shut_down(); }

  private:
    PGcancel* m_cancel;
    SocketHold m_socket;
    std::shared_ptr<PgSocketRelay> m_relay;
};

class PgConn final : public SqlConn {
  public:
    // Server notices ("schema does not exist, skipping") are not errors and are not shown.
    PgConn(PGconn* conn, std::shared_ptr<PgSocketRelay> relay)
        : m_conn(conn), m_relay(std::move(relay)), m_life_start(received()) {
        PQsetNoticeReceiver(m_conn, &PgConn::on_notice, this);
    }
    ~PgConn() override { PQfinish(m_conn); }

    std::shared_ptr<SqlCancel> canceller() const override {
        PGcancel* c = PQgetCancel(m_conn);
        if (!c) return nullptr;
        return std::make_shared<PgCancel>(c, PQsocket(m_conn), m_relay);
    }

    Result<void> query_rows(std::string_view sql, const std::vector<nlohmann::json>& params, RowSink& sink) override {
        VL_TRY(send(sql, params));
        VL_TRY(drain(&sink));
        return {};
    }

    Result<std::uint64_t> execute(std::string_view sql, const std::vector<nlohmann::json>& params) override {
        VL_TRY(send(sql, params));
        const Counts n = VL_TRY(drain(nullptr));
        return n.commands + n.selected;
    }

    Result<std::uint64_t> run_script(std::string_view sql) override {
        if (sql.find('\0') != std::string_view::npos) return fail(db_error(std::string(k_err_nul)));
        if (!PQsendQuery(m_conn, std::string(sql).c_str())) return fail(connection_error());
        // Every statement's rows come one result each and are dropped as they come.
        PQsetSingleRowMode(m_conn);
        const Counts n = VL_TRY(drain(nullptr));
        return n.commands;
    }

    bool ping() override {
        if (PQstatus(m_conn) != CONNECTION_OK || !PQsendQuery(m_conn, "")) return false;
        return drain(nullptr).has_value();
    }

    bool reset() override {
        switch (PQtransactionStatus(m_conn)) {
            case PQTRANS_IDLE: return true;
            case PQTRANS_INTRANS:
            case PQTRANS_INERROR: return PQsendQuery(m_conn, "ROLLBACK") && drain(nullptr).has_value();
            default: return false;
        }
    }

    Backslashes backslashes() const override {
        const char* scs = PQparameterStatus(m_conn, "standard_conforming_strings");
        return scs && std::string_view(scs) == "on" ? Backslashes::Plain : Backslashes::Escape;
    }

  private:
    // The counts the commands of one text report: those of commands without rows, and those of
    // statements that return rows (their rows read).
    struct Counts {
        std::uint64_t commands = 0;
        std::uint64_t selected = 0;
    };

    // One prepared statement, its rows to come one result each.
    Result<void> send(std::string_view sql, const std::vector<nlohmann::json>& params) {
        const auto texts = VL_TRY(param_texts(sql, params));
        std::vector<const char*> values;
        for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);
        if (!PQsendQueryParams(m_conn, std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0))
            return fail(connection_error());
        PQsetSingleRowMode(m_conn);
        return {};
    }

    // Reads the results of what was sent last down to its end: rows to `sink` (none: dropped), the
    // first failure kept and the rest read past it.
    Result<Counts> drain(RowSink* sink) {
        Counts counts;
        std::optional<Error> failed;
        bool named = false;
        m_taken += k_round_trip_size;
        while (PGresult* next = next_result()) {
            const PgResult r = VL_TRY(end_copy(PgResult(next)));
            if (r) m_taken += rows_size(r.get());
            if (failed) continue;
            const auto st = PQresultStatus(r.get());
            if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
                if (st == PGRES_TUPLES_OK) counts.selected += cmd_tuples(r.get());
                if (sink) deliver(r.get(), *sink, named);
            } else if (st == PGRES_COMMAND_OK) {
                counts.commands += cmd_tuples(r.get());
            } else if (st != PGRES_EMPTY_QUERY) {
                failed = result_error(r.get());
            }
        }
        if (m_cut_off) return fail(*m_cut_off);
        if (failed) return fail(std::move(*failed));
        return counts;
    }

    static void deliver(PGresult* r, RowSink& sink, bool& named) {
        const int cols = PQnfields(r);
        if (!named) {
            std::vector<std::string> names;
            for (int c = 0; c < cols; ++c) names.emplace_back(PQfname(r, c));
            sink.columns(std::move(names));
            named = true;
        }
        for (int i = 0; i < PQntuples(r); ++i) {
            if (cols == 1 && !PQgetisnull(r, i, 0) &&
                sink.row_text(std::string_view(PQgetvalue(r, i, 0), static_cast<std::size_t>(PQgetlength(r, i, 0)))))
                continue;
            std::vector<nlohmann::ordered_json> row;
            row.reserve(static_cast<std::size_t>(cols));
            for (int c = 0; c < cols; ++c) {
                if (PQgetisnull(r, i, c))
                    row.emplace_back(nullptr);
                else
                    row.emplace_back(std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c))));
            }
            sink.row(row);
        }
    }

    // libpq keeps every notification (of a channel the session listens on, or one a server sends
    // unasked) until it is taken; nothing here shows them, so they are dropped as they come.
    void drop_notifications() {
        while (PGnotify* n = PQnotifies(m_conn)) {
            m_taken += 11 + std::strlen(n->relname) + std::strlen(n->extra);  // its message's size
            PQfreemem(n);
        }
    }

    // A notice is dropped once read (nothing shows it); what its message took on the wire is counted.
    static void on_notice(void* self, const PGresult* notice) {
        std::uint64_t size = 6;  // kind, length and the closing zero
        for (int code = 1; code < 256; ++code)
            if (const char* field = PQresultErrorField(notice, code)) size += 2 + std::strlen(field);
        static_cast<PgConn*>(self)->m_taken += size;
    }

    // Stops taking anything more from the server: reads fail from here on.
    void cut_off(Error why) {
        m_cut_off = std::move(why);
        ::shutdown(PQsocket(m_conn), SHUT_RDWR);
    }

    // A wait for the next piece of the answer starts: what the server sends from here on counts for
    // it. What it sent so far besides what was counted must stay within the connection's bound.
    void start_wait() {
        m_wait_start = received();
        m_taken_at_wait = m_taken;
        if (m_cut_off || !m_wait_start || !m_life_start) return;
        const std::uint64_t received = *m_wait_start - *m_life_start;
        const std::uint64_t other = received - std::min(m_taken, received);
        if (other > k_max_other_bytes + m_taken / 32) cut_off(other_error());
    }

    // Reads what the server sent so far; false when the connection failed (libpq then reports it), or
    // was cut off (`m_cut_off`): for sending more than a piece may take during one wait (notifications
    // and notices, dropped as they come, do not count).
    // Bytes already decrypted but not yet taken from TLS make no socket readable: they are read first.
    bool read_input() {
        const auto* tls = static_cast<const SSL*>(PQsslStruct(m_conn, "OpenSSL"));
        if (!tls || SSL_pending(tls) <= 0) {
            pollfd p{PQsocket(m_conn), POLLIN, 0};
            if (p.fd < 0) return false;
            while (poll(&p, 1, -1) < 0)
                if (errno != EINTR) return false;
        }
        if (m_cut_off || PQconsumeInput(m_conn) != 1) return false;
        const auto now = m_wait_start ? received() : std::nullopt;
        if (now && *now - *m_wait_start > k_max_piece_bytes + (m_taken - m_taken_at_wait)) {
            cut_off(piece_error());
            return false;
        }
        return true;
    }

    // The next result, waited for here rather than in PQgetResult, so that the notifications that
    // come before it are dropped as they are read, not gathered until it comes.
    PGresult* next_result() {
        start_wait();
        // GSSAPI keeps decrypted bytes of its own that a socket wait cannot see: libpq waits then.
        if (!PQgssEncInUse(m_conn)) {
            drop_notifications();
            while (PQisBusy(m_conn) && read_input()) drop_notifications();
            // Nothing more of a cut-off answer is taken: not even a row that its last read completed.
            if (m_cut_off) return nullptr;
        }
        PGresult* r = PQgetResult(m_conn);
        if (r) m_taken += result_size(r);
        drop_notifications();
        return r;
    }

    // A COPY the statement started: data to the client is read and dropped, data from the client is
    // refused (the server then reports the COPY as failed). Returns the COPY's own final result; a
    // failure leaves the connection unusable.
    Result<PgResult> end_copy(PgResult r) {
        while (r && (PQresultStatus(r.get()) == PGRES_COPY_IN || PQresultStatus(r.get()) == PGRES_COPY_OUT ||
                     PQresultStatus(r.get()) == PGRES_COPY_BOTH)) {
            const auto st = PQresultStatus(r.get());
            if (st == PGRES_COPY_IN) {
                PQputCopyEnd(m_conn, "COPY FROM STDIN is not supported");
            } else if (st == PGRES_COPY_OUT) {
                VL_TRY(drop_copy_data());
            } else {
                // libpq would hand out the stream's start again and again
                return fail(stream_error());
            }
            r.reset(next_result());
        }
        return r;
    }

    Result<void> drop_copy_data() {
        start_wait();
        for (;;) {
            char* buf = nullptr;
            const int n = PQgetCopyData(m_conn, &buf, 1);
            if (n > 0) {
                PQfreemem(buf);
                m_taken += 5 + static_cast<std::uint64_t>(n);
                start_wait();
            } else if (n == -1) {
                return {};  // the COPY ended
            } else if (n < 0 || (drop_notifications(), !read_input())) {
                return fail(m_cut_off ? *m_cut_off : connection_error());
            }
        }
    }

    // What the server sent so far: counted by the relay of a socket folder, else by TCP.
    std::optional<std::uint64_t> received() const {
        if (m_relay) return m_relay->received();
        return received_bytes(PQsocket(m_conn));
    }

    Error connection_error() const {
        return db_error("error communicating with database: " + trimmed(PQerrorMessage(m_conn)));
    }

    Error result_error(PGresult* r) const {
        const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        if (primary) return db_error(std::string("error returned from database: ") + primary);
        return connection_error();
    }

    static Result<std::vector<std::optional<std::string>>> param_texts(std::string_view sql,
                                                                       const std::vector<nlohmann::json>& params) {
        if (sql.find('\0') != std::string_view::npos) return fail(db_error(std::string(k_err_nul)));
        std::vector<std::optional<std::string>> texts;
        texts.reserve(params.size());
        for (const auto& p : params) {
            texts.push_back(param_text(p));
            if (texts.back() && texts.back()->find('\0') != std::string::npos)
                return fail(db_error(std::string(k_err_nul)));
        }
        return texts;
    }

    PGconn* m_conn;
    std::shared_ptr<PgSocketRelay> m_relay;  // for a server reached through a socket folder
    // Bytes the socket received (TCP only) when the connection was made and when the current wait
    // began; those counted as results, rows, COPY lines, notifications and notices, in all and at that
    // wait.
    std::optional<std::uint64_t> m_life_start;
    std::optional<std::uint64_t> m_wait_start;
    std::uint64_t m_taken = 0;
    std::uint64_t m_taken_at_wait = 0;
    std::optional<Error> m_cut_off;  // why nothing more is taken from the server
};

// Every `what` in `text` replaced by `with`.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// How a connect that libpq drives step by step ended.
struct PgConnectOutcome {
    bool ok = false;
    bool tls = false;        // it failed in the TLS negotiation: refused, or the handshake or check failed
    bool timed_out = false;  // no connection within the wait
    bool flooded = false;    // the server sent more than a log-in takes (k_max_other_bytes)
};

Error login_flood_error() {
    return db_error("error communicating with database: the server sent more than 64 MiB before the connection "
                    "was made");
}

// Drives `conn` until it is made or fails, within `wait` in all. A failure counts as a TLS one by the step
// it came in, not by its text: libpq names no kind of error. libpq keeps every parameter a server reports:
// once `received` (what the server sent so far) passes what any log-in takes, the connect ends there.
PgConnectOutcome pg_drive_connect(PGconn* conn, std::chrono::milliseconds wait,
                                  const std::function<std::optional<std::uint64_t>(int socket)>& received) {
    PgConnectOutcome out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    PostgresPollingStatusType step = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD) {
        if (step == PGRES_POLLING_OK) {
            out.ok = true;
            return out;
        }
        pollfd pfd{PQsocket(conn), static_cast<short>(step == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            out.timed_out = true;
            return out;
        }
        const int n = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;  // the deadline is checked above
        const ConnStatusType before = PQstatus(conn);
        step = PQconnectPoll(conn);
        if (step == PGRES_POLLING_FAILED) {
            out.tls = before == CONNECTION_SSL_STARTUP;
            return out;
        }
        if (const auto got = received(PQsocket(conn)); got && *got > k_max_other_bytes) {
            out.flooded = true;
            return out;
        }
    }
    return out;
}

// One connect attempt: a host as given, and the address to reach it at (empty: libpq's own choice, for
// a socket folder or an empty host); or a name that did not resolve, with the resolver's text.
struct PgTarget {
    std::string host;
    std::string address;
    std::optional<std::string> unresolved;
};

// The entries of a comma list, as given.
std::vector<std::string> pg_host_entries(const std::string& hosts) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = hosts.find(',', at);
        out.push_back(hosts.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

// One entry's attempts: a host name once for each of its addresses, in the resolver's order; none when
// its lookup was still under way at `deadline`. Names are resolved here, within a bound: libpq would
// resolve them without one.
std::optional<std::vector<PgTarget>> pg_entry_targets(const std::string& entry, std::uint16_t port,
                                                      const net::AddressResolver& resolver,
                                                      std::chrono::steady_clock::time_point deadline) {
    std::vector<PgTarget> out;
    if (entry.empty() || entry.starts_with('/') || entry.starts_with('@')) {
        out.push_back({entry, "", std::nullopt});
    } else if (auto numeric = net::resolve_addresses(entry, port, true)) {
        for (auto& a : *numeric) out.push_back({entry, std::move(a), std::nullopt});
    } else {
        auto found = net::resolve_addresses_until(resolver, entry, port, deadline);
        if (!found) return std::nullopt;
        if (!*found) {
            out.push_back({entry, "", found->error().text()});
        } else {
            for (auto& a : **found) out.push_back({entry, std::move(a), std::nullopt});
            if ((*found)->empty()) out.push_back({entry, "", "no address"});
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> pg_default_socket_folder() {
    // An address given alone is reached by TCP.
    if (const char* addr = std::getenv("PGHOSTADDR"); addr && *addr) return std::nullopt;
    if (const char* env = std::getenv("PGHOST"); env && *env) {
        const std::string host(env);
        if (host.starts_with('/')) return host;
        return std::nullopt;
    }
    return std::string(DEFAULT_PGSOCKET_DIR);
}

Result<std::unique_ptr<SqlConn>> pg_connect(const SqlConnectParams& p) {
    const std::string port = std::to_string(p.port);
    // A socket folder (one, not a list): what its server sends is counted on the way, by a relay.
    const std::string folder = p.host.empty() ? pg_default_socket_folder().value_or("") : p.host;
    std::shared_ptr<PgSocketRelay> relay;
    if (folder.starts_with('/') && folder.find(',') == std::string::npos)
        relay = VL_TRY(PgSocketRelay::start(folder, p.port));
    const std::string host = relay ? relay->folder() : p.host;
    PGconn* conn = nullptr;
    std::string detail;
    bool tls_failure = false;
    // libpq moves on to a host's next address only when one fails, never when one stays silent: each
    // address gets its own attempt and wait, the host kept for the password file and the certificate check.
    // The whole connect has one bound, shared out: an address waits at most for its share of what is
    // left, so a silent first address leaves time for the ones after it.
    const auto deadline = std::chrono::steady_clock::now() +
                          (p.io_timeout.count() > 0 ? std::chrono::milliseconds(p.io_timeout) : std::chrono::milliseconds(30'000));
    // Each entry of a comma list is its own try (libpq's rule): its lookup and its addresses share
    // out the entry's part of what is left, so a name slow to resolve fails only itself.
    const std::vector<std::string> entries = pg_host_entries(host);
    const auto add_timeout = [&] {
        if (!detail.ends_with("timeout expired")) detail += detail.empty() ? "timeout expired" : "\ntimeout expired";
        tls_failure = false;
    };
    for (std::size_t e = 0; e < entries.size() && !conn; ++e) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            add_timeout();
            break;
        }
        const auto entry_deadline = now + (deadline - now) / static_cast<std::int64_t>(entries.size() - e);
        const auto found = pg_entry_targets(entries[e], p.port, p.resolve, entry_deadline);
        if (!found) {
            add_timeout();
            continue;
        }
        const std::vector<PgTarget>& targets = *found;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const PgTarget& target = targets[i];
            if (target.unresolved) {
                // libpq's own words for it.
                if (!detail.empty()) detail += '\n';
                detail += fmt::format("could not translate host name \"{}\" to address: {}", target.host,
                                      *target.unresolved);
                tls_failure = false;
                continue;
            }
            // The last entry's last address may use all that is left; the others a share of their part.
            const auto until = e + 1 == entries.size() ? deadline : entry_deadline;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                add_timeout();
                break;
            }
            const auto share = left / static_cast<std::int64_t>(targets.size() - i);
            const auto attempt_until = std::chrono::steady_clock::now() + std::min(p.address_wait, share);
            // Without TLS across a network, libpq would hand the password to a server (or anyone on the
            // path) that asks for it in clear: the connection goes through a relay that cuts that request off.
            std::shared_ptr<PgSocketRelay> guard;
            if (p.tls == SqlTlsMode::Disable && !relay && !target.address.empty() && !p.password.empty() &&
                !is_loopback_host(target.address)) {
                auto started = PgSocketRelay::start_tcp(target.host, target.address, p.port, attempt_until);
                if (!started) {
                    if (!detail.empty()) detail += '\n';
                    detail += started.error().text();
                    tls_failure = false;
                    continue;
                }
                guard = std::move(*started);
            }
            std::vector<const char*> keys{"host", "port", "dbname", "user", "password", "sslmode",
                                          "client_encoding", "application_name"};
            std::vector<const char*> values{guard ? guard->folder().c_str() : target.host.c_str(),
                                            port.c_str(),
                                            p.database.c_str(),
                                            p.user.c_str(),
                                            p.password.c_str(),
                                            pg_sslmode(p.tls),
                                            "UTF8",
                                            "velorn"};
            if (!target.address.empty() && !guard) {
                keys.push_back("hostaddr");
                values.push_back(target.address.c_str());
            }
            if (guard) {
                // The relay reads the server's messages from the first byte: no encryption request before them.
                keys.push_back("gssencmode");
                values.push_back("disable");
            }
            if (p.tls == SqlTlsMode::VerifyFull) {
                keys.push_back("sslrootcert");
                values.push_back(p.ca_file.c_str());
            }
            if (p.read_only) {
                keys.push_back("options");
                values.push_back("-c default_transaction_read_only=on");
            }
            keys.push_back(nullptr);
            values.push_back(nullptr);
            // expand_dbname 0: the database name is a name, never a connection string.
            conn = PQconnectStartParams(keys.data(), values.data(), 0);
            if (!conn) return fail(db_error("error communicating with database: out of memory"));
            const PgSocketRelay* counting = guard ? guard.get() : relay.get();
            const PgConnectOutcome made = pg_drive_connect(
                conn,
                std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           attempt_until - std::chrono::steady_clock::now())),
                [counting](int socket) { return counting ? counting->received() : received_bytes(socket); });
            if (made.ok) {
                if (guard) relay = std::move(guard);
                break;
            }
            std::string text = trimmed(PQerrorMessage(conn));
            PQfinish(conn);
            conn = nullptr;
            if (guard) {
                // The socket libpq names is the relay's: the user knows the server's address.
                replace_all(text, fmt::format("on socket \"{}\"", guard->socket_path()),
                            fmt::format("at \"{}\" ({}), port {}", target.host, target.address, p.port));
                if (guard->refused_clear_text())
                    text = "error communicating with database: the server asks for the password in clear text, "
                           "which lets it be read without TLS across a network: connect with TLS";
            }
            if (made.flooded) text = login_flood_error().text();
            if (made.timed_out) text += text.empty() ? "timeout expired" : "\ntimeout expired";
            if (!detail.empty() && !text.empty()) detail += '\n';
            detail += text;
            tls_failure = made.tls;
        }
    }
    if (!conn) {
        // The socket libpq names is the relay's: the user knows the server's.
        if (relay) replace_all(detail, relay->folder(), folder);
        return fail(db_error(std::move(detail), tls_failure));
    }
    // Any other socket the kernel counts nothing for (the default folder, an abstract name, a list's
    // folder) would leave the server's answers unbounded.
    if (!relay && !received_bytes(PQsocket(conn))) {
        PQfinish(conn);
        return fail(db_error(
            "error communicating with database: a local socket is reached only through its folder, named as "
            "the host on its own"));
    }
    return std::unique_ptr<SqlConn>(std::make_unique<PgConn>(conn, std::move(relay)));
}

}  // namespace velorn::core::db
