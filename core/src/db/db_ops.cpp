#include "core/src/db/db_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <utility>

#include "core/src/base/text_pieces.hpp"
#include "core/src/base/json_member_slots.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/db/row_json.hpp"

namespace velorn::core::db {
namespace {

std::string qualified(SqlKind kind, const std::string& schema, const std::string& table) {
    return sql_quote_ident(kind, schema) + "." + sql_quote_ident(kind, table);
}

std::string placeholder(SqlKind kind, std::size_t n) {
    return kind == SqlKind::MySql ? std::string("?") : fmt::format("${}", n);
}

// `"col"=$n` joined by `sep`, the values appended to `params`.
std::string conditions(SqlKind kind, const nlohmann::json& map, std::string_view sep,
                       std::vector<nlohmann::json>& params) {
    std::string out;
    for (const auto& [column, value] : map.items()) {
        if (!out.empty()) out += sep;
        params.push_back(value);
        out += sql_quote_ident(kind, column) + "=" + placeholder(kind, params.size());
    }
    return out;
}

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

std::string cell_text(const nlohmann::ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

std::optional<std::string> cell_optional_text(const nlohmann::ordered_json& v) {
    if (v.is_null()) return std::nullopt;
    return cell_text(v);
}

bool cell_bool(const nlohmann::ordered_json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        return s == "t" || s == "true" || s == "1";
    }
    return false;
}

std::optional<std::int64_t> cell_i64(const nlohmann::ordered_json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && p == s.data() + s.size()) return n;
    }
    return std::nullopt;
}

// A count's answer is one row; a server that sends more is not read on.
const ListingLimits k_count_held{.entries = 1, .name_bytes = 64 * 1024};

// The rows of `sql`, gathered within `held` (a catalogue's: those of a listing).
Result<SqlRows> query_on(const DbSession& session, const std::string& sql,
                         const std::vector<nlohmann::json>& params = {}, const ListingLimits& held = {}) {
    auto lease = VL_TRY(session.pool->acquire());
    return lease->query(sql, params, held);
}

}  // namespace

nlohmann::ordered_json write_query_result(QueryResult result) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["columns"] = std::move(result.columns);
    auto rows = nlohmann::ordered_json::array();
    rows.get_ref<nlohmann::ordered_json::array_t&>() = std::move(result.rows);
    j["rows"] = std::move(rows);
    j["affected"] = result.affected ? nlohmann::ordered_json(*result.affected) : nlohmann::ordered_json(nullptr);
    j["total"] = result.total ? nlohmann::ordered_json(*result.total) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json tables_to_json(const std::vector<TableInfo>& tables) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& t : tables) {
        nlohmann::ordered_json j;
        j["schema"] = t.schema;
        j["name"] = t.name;
        out.push_back(std::move(j));
    }
    return out;
}

nlohmann::ordered_json columns_to_json(const std::vector<ColumnInfo>& columns) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& c : columns) {
        nlohmann::ordered_json j;
        j["name"] = c.name;
        j["data_type"] = c.data_type;
        j["nullable"] = c.nullable;
        j["default"] = c.default_value ? nlohmann::ordered_json(*c.default_value) : nlohmann::ordered_json(nullptr);
        j["is_pk"] = c.is_pk;
        out.push_back(std::move(j));
    }
    return out;
}

Result<std::string> build_create_table(SqlKind kind, const std::string& schema, const std::string& table,
                                       const std::vector<ColumnDef>& columns) {
    if (columns.empty()) return fail(Error::message(std::string(k_err_no_columns)));
    std::string elements;
    std::string keys;
    for (const auto& c : columns) {
        if (blank(c.name) || blank(c.data_type)) return fail(Error::message(std::string(k_err_column_blank)));
        if (!elements.empty()) elements += ", ";
        elements += sql_quote_ident(kind, c.name) + " " + c.data_type;
        if (!c.nullable) elements += " NOT NULL";
        if (c.default_value && !blank(*c.default_value)) elements += " DEFAULT " + *c.default_value;
        if (c.is_pk) {
            if (!keys.empty()) keys += ", ";
            keys += sql_quote_ident(kind, c.name);
        }
    }
    if (!keys.empty()) elements += ", PRIMARY KEY (" + keys + ")";
    return fmt::format("CREATE TABLE {} ({})", qualified(kind, schema, table), elements);
}

BoundStatement build_delete(SqlKind kind, const std::string& schema, const std::string& table,
                            const nlohmann::json& pk) {
    BoundStatement s;
    const std::string where = conditions(kind, pk, " AND ", s.params);
    s.sql = fmt::format("DELETE FROM {} WHERE {}", qualified(kind, schema, table), where);
    return s;
}

BoundStatement build_key_count(SqlKind kind, const std::string& schema, const std::string& table,
                               const nlohmann::json& pk) {
    BoundStatement s;
    const std::string where = conditions(kind, pk, " AND ", s.params);
    s.sql = fmt::format("SELECT count(*) FROM {} WHERE {}", qualified(kind, schema, table), where);
    return s;
}

BoundStatement build_insert(SqlKind kind, const std::string& schema, const std::string& table,
                            const nlohmann::json& values) {
    BoundStatement s;
    std::string cols, marks;
    for (const auto& [column, value] : values.items()) {
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        s.params.push_back(value);
        cols += sql_quote_ident(kind, column);
        marks += placeholder(kind, s.params.size());
    }
    s.sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", qualified(kind, schema, table), cols, marks);
    return s;
}

BoundStatement build_update(SqlKind kind, const std::string& schema, const std::string& table,
                            const nlohmann::json& pk, const nlohmann::json& values) {
    BoundStatement s;
    const std::string set = conditions(kind, values, ", ", s.params);
    const std::string where = conditions(kind, pk, " AND ", s.params);
    s.sql = fmt::format("UPDATE {} SET {} WHERE {}", qualified(kind, schema, table), set, where);
    return s;
}

std::string build_drop_schema(SqlKind kind, const std::string& name, bool cascade) {
    std::string sql = "DROP SCHEMA " + sql_quote_ident(kind, name);
    if (cascade && kind == SqlKind::Postgres) sql += " CASCADE";
    return sql;
}

std::string schemas_query(SqlKind kind) {
    if (kind == SqlKind::MySql)
        return "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN "
               "('information_schema','mysql','performance_schema','sys') ORDER BY schema_name";
    // The underscore is escaped: only names that really begin with "pg_" are system schemas.
    return "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN "
           "('pg_catalog','information_schema') AND schema_name NOT LIKE 'pg\\_%' ESCAPE '\\' "
           "ORDER BY schema_name";
}

namespace {

void append_json(std::string& out, const nlohmann::ordered_json& v) {
    out += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Turns driver rows into the page's row values as they arrive, handing each to `emit`. PostgreSQL
// rows through the wrapper are the server's JSON text; the others are objects keyed by column name.
class RowValues final : public RowSink {
  public:
    // `emit` gets each row value and the column names known so far.
    using Emit = std::function<void(nlohmann::ordered_json, const std::vector<std::string>&)>;
    RowValues(bool pg_json, Emit emit)
        : m_pg_json(pg_json), m_emit(std::move(emit)) {}

    // Once a row with column names has gone to `emit`, the rows after it whose form allows are written
    // to `text` directly, each after a comma, as `emit` would have written them, with no tree built.
    void write_into(TextPieces& text) {
        m_pieces = &text;
        m_text = &text.tail();
    }

    void columns(std::vector<std::string> names) override {
        if (!m_pg_json) m_names = std::move(names);
    }

    void row(std::vector<nlohmann::ordered_json>& cells) override {
        if (m_direct) {
            if (!m_pg_json) return write_row(cells);
            if (!cells.empty() && cells[0].is_string()) {
                m_text->push_back(',');
                if (append_pg_row_plain(*m_text, cells[0].get_ref<const std::string&>(), m_columns))
                    return m_pieces->cut_if_full();
                m_text->pop_back();
            }
        }
        if (m_pg_json) {
            nlohmann::ordered_json value;
            if (!cells.empty() && cells[0].is_string()) value = parse_pg_row(cells[0].get_ref<const std::string&>());
            std::vector<nlohmann::ordered_json>().swap(cells);  // the row's text is no longer needed
            if (m_columns.empty() && value.is_object())
                for (const auto& [k, v] : value.items()) m_columns.push_back(k);
            m_emit(std::move(value), m_columns);
            if (m_text && !m_columns.empty() && !m_direct) m_direct = pg_plain_keys(m_columns);
            return;
        }
        if (m_columns.empty()) m_columns = m_names;
        nlohmann::ordered_json obj = nlohmann::ordered_json::object();
        obj.get_ref<nlohmann::ordered_json::object_t&>().reserve(m_names.size());
        JsonMemberSlots members(obj);  // a server may send many columns, some under one name
        for (std::size_t i = 0; i < cells.size() && i < m_names.size(); ++i) members.slot(m_names[i]) = std::move(cells[i]);
        std::vector<nlohmann::ordered_json>().swap(cells);
        m_emit(std::move(obj), m_columns);
        if (m_text && !m_columns.empty() && !m_direct) start_direct();
    }

    // PostgreSQL's JSON rows once the answer is written directly: appended from the driver's text.
    bool row_text(std::string_view text) override {
        if (!m_direct || !m_pg_json) return false;
        m_text->push_back(',');
        if (append_pg_row_plain(*m_text, text, m_columns)) {
            m_pieces->cut_if_full();
            return true;
        }
        m_text->pop_back();
        return false;
    }

    // The result's column names: empty while no row (PostgreSQL: no object row) has come.
    const std::vector<std::string>& column_names() const { return m_columns; }

  private:
    using Writer = nlohmann::detail::serializer<nlohmann::ordered_json>;

    // Names given twice keep one key in the object: those results stay on the tree.
    void start_direct() {
        auto sorted = m_names;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return;
        for (std::size_t i = 0; i < m_names.size(); ++i) {
            std::string key = i ? "," : "";
            append_json(key, nlohmann::ordered_json(m_names[i]));
            m_keys.push_back(key + ':');
        }
        m_writer = std::make_unique<Writer>(nlohmann::detail::output_adapter<char, std::string>(*m_text), ' ',
                                            nlohmann::ordered_json::error_handler_t::replace);
        m_direct = true;
    }

    void write_row(std::vector<nlohmann::ordered_json>& cells) {
        std::string& out = *m_text;
        out += ",{";
        for (std::size_t i = 0; i < cells.size() && i < m_keys.size(); ++i) {
            out += m_keys[i];
            m_writer->dump(cells[i], false, false, 0);
        }
        out += '}';
        m_pieces->cut_if_full();
    }

    bool m_pg_json;
    Emit m_emit;
    std::vector<std::string> m_names;
    std::vector<std::string> m_columns;
    TextPieces* m_pieces = nullptr;
    std::string* m_text = nullptr;  // the tail of m_pieces
    bool m_direct = false;
    std::vector<std::string> m_keys;  // MySQL rows written directly: each name as JSON, with its colon
    std::unique_ptr<Writer> m_writer;
};

// Runs a statement that returns rows on `conn`, each row value handed to `emit`; the column names after.
// `text`: see RowValues::write_into.
Result<std::vector<std::string>> each_row_value_on(SqlConn& conn, SqlKind kind, const std::string& sql,
                                                   RowValues::Emit emit, TextPieces* text = nullptr) {
    const bool pg_json = kind == SqlKind::Postgres && query_shape(kind, sql) != QueryShape::RowsUnwrapped;
    RowValues values(pg_json, std::move(emit));
    if (text) values.write_into(*text);
    VL_TRY(conn.query_rows(pg_json ? pg_row_wrapper(sql) : sql, {}, values));
    return values.column_names();
}

Result<std::vector<std::string>> each_row_value(const DbSession& session, const std::string& sql, RowValues::Emit emit,
                                                TextPieces* text = nullptr) {
    auto lease = VL_TRY(session.pool->acquire());
    return each_row_value_on(lease.conn(), session.kind, sql, std::move(emit), text);
}

}  // namespace

namespace {

// At most the bytes `v` takes as JSON text: its strings' bytes and a byte for every other mark.
std::size_t json_bytes_at_least(const nlohmann::ordered_json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().size() + 2;
    if (v.is_object()) {
        std::size_t n = 2;
        for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + json_bytes_at_least(*it);
        return n;
    }
    if (v.is_array()) {
        std::size_t n = 2;
        for (const auto& item : v) n += 1 + json_bytes_at_least(item);
        return n;
    }
    return 1;
}

// At most the bytes a row takes as the JSON array of its values (its column names not counted).
std::size_t row_bytes_at_least(const nlohmann::ordered_json& row) {
    if (!row.is_object()) return json_bytes_at_least(row);
    std::size_t n = 2;
    for (const auto& value : row) n += 1 + json_bytes_at_least(value);
    return n;
}

// Keeps the first `keep` rows in `out` while their values take at most `keep_bytes` (the first row
// whatever it takes), and counts them all. So the rows left out would take the held ones past
// `keep_bytes` with the first of them alone.
RowValues::Emit keep_rows(JsonRows& out, std::size_t keep, std::size_t keep_bytes) {
    return [&out, keep, keep_bytes, held = std::size_t{0}, full = false](nlohmann::ordered_json v,
                                                                         const std::vector<std::string>&) mutable {
        ++out.count;
        if (full || out.rows.size() >= keep) return;
        const std::size_t bytes = row_bytes_at_least(v);
        if (!out.rows.empty() && held + bytes > keep_bytes) {
            full = true;
            return;
        }
        held += bytes;
        out.rows.push_back(std::move(v));
    };
}

}  // namespace

Result<JsonRows> query_json_rows_on(SqlConn& conn, SqlKind kind, const std::string& sql, std::size_t keep,
                                    std::size_t keep_bytes) {
    JsonRows out;
    out.columns = VL_TRY(each_row_value_on(conn, kind, sql, keep_rows(out, keep, keep_bytes)));
    return out;
}

Result<JsonRows> db_query_json_rows(const DbSession& session, const std::string& sql, std::size_t keep,
                                    std::size_t keep_bytes) {
    JsonRows out;
    out.columns = VL_TRY(each_row_value(session, sql, keep_rows(out, keep, keep_bytes)));
    return out;
}

Result<TextPieces> db_run_query_text(const DbState& state, const std::string& session_id, const std::string& sql,
                                     PieceOut early) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    const std::string text = clean_query_text(sql);
    TextPieces pieces;
    std::string& out = pieces.tail();
    if (query_shape(session.kind, text) == QueryShape::Count) {
        QueryResult result;
        result.affected = VL_TRY(db_execute(session, text));
        out = write_query_result(std::move(result)).dump();
        return pieces;
    }
    // The answer is written as the rows come. The column names go first, so rows that come before
    // the names are known (PostgreSQL rows that do not parse) wait for them.
    std::vector<nlohmann::ordered_json> waiting;
    bool started = false;
    std::size_t written = 0;
    std::size_t rows_at = 0;  // where the rows begin in the first piece
    const auto start = [&](const std::vector<std::string>& columns) {
        out = "{\"columns\":";
        append_json(out, nlohmann::ordered_json(columns));
        out += ",\"rows\":[";
        rows_at = out.size();
        for (const auto& w : waiting) {
            if (written++) out += ',';
            append_json(out, w);
            pieces.cut_if_full();
        }
        std::vector<nlohmann::ordered_json>().swap(waiting);
        started = true;
    };
    auto lease = VL_TRY(session.pool->acquire());
    bool unwanted = false;
    if (early) {
        // Only an answer that goes in pieces has its rows marked: the head is in the first piece.
        pieces.send_to([&, cancel = lease.conn().canceller(), first = true](std::string& piece) mutable {
            if (std::exchange(first, false)) piece.insert(rows_at, 1, '\n');
            piece.push_back('\n');
            const PieceFate fate = early(piece);
            if (fate == PieceFate::Unwanted && !std::exchange(unwanted, true) && cancel)
                cancel->cancel(std::chrono::steady_clock::now() + k_cancel_limit);
            return fate;
        });
    }
    auto cols = each_row_value_on(lease.conn(), session.kind, text,
                                  [&](nlohmann::ordered_json v, const std::vector<std::string>& columns) {
        if (!started) {
            if (columns.empty()) {
                waiting.push_back(std::move(v));
                return;
            }
            start(columns);
        }
        if (written++) out += ',';
        append_json(out, v);
        pieces.cut_if_full();
    }, &pieces);
    pieces.send_to({});  // it refers to this frame
    if (unwanted) {
        // A cancel that comes after the statement ended may still hit the connection's next one.
        lease.discard();
        return fail("cancelled");
    }
    if (!cols) return fail(std::move(cols).error());
    if (!started) start(*cols);
    out += "],\"affected\":null,\"total\":null}";
    return pieces;
}

Result<std::uint64_t> db_execute(const DbSession& session, const std::string& sql,
                                 const std::vector<nlohmann::json>& params) {
    auto lease = VL_TRY(session.pool->acquire());
    return lease->execute(sql, params);
}

Result<QueryHead> db_run_query_head(const DbState& state, const std::string& session_id, const std::string& sql,
                                    std::size_t keep, std::size_t keep_bytes) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    const std::string text = clean_query_text(sql);
    QueryHead head;
    if (query_shape(session.kind, text) == QueryShape::Count) {
        head.result.affected = VL_TRY(db_execute(session, text));
        return head;
    }
    auto rows = VL_TRY(db_query_json_rows(session, text, keep, keep_bytes));
    head.result.columns = std::move(rows.columns);
    head.result.rows = std::move(rows.rows);
    head.row_count = rows.count;
    return head;
}

Result<QueryResult> db_run_query(const DbState& state, const std::string& session_id, const std::string& sql) {
    auto head = VL_TRY(db_run_query_head(state, session_id, sql, k_keep_all_rows));
    return std::move(head.result);
}

Result<std::uint64_t> db_run_script(const DbState& state, const std::string& session_id, const std::string& sql) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    auto lease = VL_TRY(session.pool->acquire());
    return lease->run_script(sql);
}

Result<std::vector<TableInfo>> db_list_tables(const DbState& state, const std::string& session_id) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    const std::string sql =
        session.kind == SqlKind::MySql
            ? "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
              "AND table_type='BASE TABLE' ORDER BY table_name"
            : "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema NOT IN "
              "('pg_catalog','information_schema') AND table_type='BASE TABLE' ORDER BY table_schema, table_name";
    const auto rows = VL_TRY(query_on(session, sql));
    std::vector<TableInfo> out;
    for (const auto& r : rows.rows)
        if (r.size() >= 2) out.push_back(TableInfo{cell_text(r[0]), cell_text(r[1])});
    return out;
}

Result<std::vector<ColumnInfo>> db_list_columns(const DbState& state, const std::string& session_id,
                                                const std::string& schema, const std::string& table) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    const std::string sql =
        session.kind == SqlKind::MySql
            ? "SELECT column_name, data_type, is_nullable, column_default, IF(column_key='PRI',1,0) AS is_pk "
              "FROM information_schema.columns WHERE table_schema=? AND table_name=? ORDER BY ordinal_position"
            : "SELECT c.column_name, c.data_type, c.is_nullable, c.column_default, COALESCE((SELECT true FROM "
              "information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON "
              "tc.constraint_name=kcu.constraint_name AND tc.table_schema=kcu.table_schema WHERE "
              "tc.constraint_type='PRIMARY KEY' AND tc.table_schema=c.table_schema AND tc.table_name=c.table_name "
              "AND kcu.column_name=c.column_name), false) AS is_pk FROM information_schema.columns c WHERE "
              "c.table_schema=$1 AND c.table_name=$2 ORDER BY c.ordinal_position";
    const auto rows = VL_TRY(query_on(session, sql, {schema, table}));
    std::vector<ColumnInfo> out;
    for (const auto& r : rows.rows) {
        if (r.size() < 5) continue;
        out.push_back(ColumnInfo{cell_text(r[0]), cell_text(r[1]), cell_text(r[2]) == "YES",
                                 cell_optional_text(r[3]), cell_bool(r[4])});
    }
    return out;
}

Result<QueryResult> db_table_rows(const DbState& state, const std::string& session_id, const std::string& schema,
                                  const std::string& table, std::int64_t limit, std::int64_t offset) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    const std::string name = qualified(session.kind, schema, table);
    // The page keeps at most `limit` rows, whatever the server sends.
    JsonRows page;
    page.columns = VL_TRY(each_row_value(session, fmt::format("SELECT * FROM {} LIMIT {} OFFSET {}", name, limit, offset),
                                         [&](nlohmann::ordered_json v, const std::vector<std::string>&) {
                                             if (static_cast<std::int64_t>(page.rows.size()) < limit)
                                                 page.rows.push_back(std::move(v));
                                         }));
    const auto count = VL_TRY(query_on(session, "SELECT count(*) FROM " + name, {}, k_count_held));
    std::optional<std::int64_t> total;
    if (!count.rows.empty() && !count.rows[0].empty()) total = cell_i64(count.rows[0][0]);
    if (!total) return fail(db_error("error returned from database: the row count is not a 64-bit integer"));
    QueryResult result;
    result.columns = std::move(page.columns);
    result.rows = std::move(page.rows);
    result.total = *total;
    return result;
}

Result<std::vector<std::string>> db_list_schemas(const DbState& state, const std::string& session_id) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    const auto rows = VL_TRY(query_on(session, schemas_query(session.kind)));
    std::vector<std::string> out;
    for (const auto& r : rows.rows)
        if (!r.empty()) out.push_back(cell_text(r[0]));
    return out;
}

Result<void> db_create_named(const DbState& state, const std::string& session_id, DdlKind what,
                             const std::string& name) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    const char* verb = what == DdlKind::CreateDatabase ? "CREATE DATABASE " : "CREATE SCHEMA ";
    VL_TRY(db_execute(session, verb + sql_quote_ident(session.kind, name)));
    return {};
}

Result<void> db_drop_schema(const DbState& state, const std::string& session_id, const std::string& name,
                            bool cascade) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    VL_TRY(db_execute(session, build_drop_schema(session.kind, name, cascade)));
    return {};
}

Result<void> db_drop_table(const DbState& state, const std::string& session_id, const std::string& schema,
                           const std::string& table) {
    const auto session = VL_TRY(db_session_get(state, session_id));
    VL_TRY(db_execute(session, "DROP TABLE " + qualified(session.kind, schema, table)));
    return {};
}

Result<void> db_create_table(const DbState& state, const std::string& session_id, const std::string& schema,
                             const std::string& table, const std::vector<ColumnDef>& columns) {
    if (columns.empty()) return fail(Error::message(std::string(k_err_no_columns)));
    const auto session = VL_TRY(db_session_get(state, session_id));
    const std::string sql = VL_TRY(build_create_table(session.kind, schema, table, columns));
    VL_TRY(db_execute(session, sql));
    return {};
}

Result<std::uint64_t> db_delete(const DbState& state, const std::string& session_id, const std::string& schema,
                                const std::string& table, const nlohmann::json& pk) {
    if (!pk.is_object() || pk.empty()) return fail(Error::message(std::string(k_err_delete_no_key)));
    const auto session = VL_TRY(db_session_get(state, session_id));
    auto lease = VL_TRY(session.pool->acquire());
    // One transaction on one connection: count the key's rows, delete, check the count again.
    VL_TRY(lease->execute(session.kind == SqlKind::MySql ? "START TRANSACTION" : "BEGIN", {}));
    const auto rollback = [&] {
        if (!lease->execute("ROLLBACK", {})) lease.discard();
    };
    const auto count_stmt = build_key_count(session.kind, schema, table, pk);
    auto counted = lease->query(count_stmt.sql, count_stmt.params, k_count_held);
    if (!counted) {
        rollback();
        return fail(std::move(counted).error());
    }
    std::optional<std::int64_t> matches;
    if (!counted->rows.empty() && !counted->rows[0].empty()) matches = cell_i64(counted->rows[0][0]);
    if (matches && *matches > 1) {
        rollback();
        return fail(Error::message(std::string(k_err_delete_many)));
    }
    const auto del = build_delete(session.kind, schema, table, pk);
    auto deleted = lease->execute(del.sql, del.params);
    if (!deleted) {
        rollback();
        return fail(std::move(deleted).error());
    }
    if (*deleted > 1) {
        rollback();
        return fail(Error::message(std::string(k_err_delete_many)));
    }
    auto committed = lease->execute("COMMIT", {});
    if (!committed) {
        lease.discard();
        return fail(std::move(committed).error());
    }
    return *deleted;
}

Result<std::uint64_t> db_insert(const DbState& state, const std::string& session_id, const std::string& schema,
                                const std::string& table, const nlohmann::json& values) {
    if (!values.is_object() || values.empty()) return fail(Error::message(std::string(k_err_no_values)));
    const auto session = VL_TRY(db_session_get(state, session_id));
    const auto stmt = build_insert(session.kind, schema, table, values);
    return db_execute(session, stmt.sql, stmt.params);
}

Result<std::uint64_t> db_update(const DbState& state, const std::string& session_id, const std::string& schema,
                                const std::string& table, const nlohmann::json& pk, const nlohmann::json& values) {
    if (!pk.is_object() || pk.empty()) return fail(Error::message(std::string(k_err_update_no_key)));
    if (!values.is_object() || values.empty()) return fail(Error::message(std::string(k_err_no_values)));
    const auto session = VL_TRY(db_session_get(state, session_id));
    const auto stmt = build_update(session.kind, schema, table, pk, values);
    return db_execute(session, stmt.sql, stmt.params);
}

}  // namespace velorn::core::db
