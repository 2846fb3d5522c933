#pragma once
// The SQL operations behind the front end's commands and the agent's SQL jobs: queries and their JSON
// results, scripts, the catalogue, table pages, schema statements and row edits. Every function
// blocks on the network: callers run it on the blocking pool. Driver and server failures come back
// with the driver's text unchanged; the program's own refusals are fixed texts.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/text_pieces.hpp"
#include "core/src/db/db_state.hpp"

namespace velorn::core::db {

// {columns, rows, affected, total}: all four always written, in this order, absent numbers as null.
struct QueryResult {
    std::vector<std::string> columns;
    std::vector<nlohmann::ordered_json> rows;
    std::optional<std::uint64_t> affected;
    std::optional<std::int64_t> total;
};
nlohmann::ordered_json write_query_result(QueryResult result);

struct JsonRows {
    std::vector<std::string> columns;
    std::vector<nlohmann::ordered_json> rows;  // the first rows, as many as the reader keeps
    std::uint64_t count = 0;                   // every row the statement answered, kept or not
};

inline constexpr std::size_t k_keep_all_rows = static_cast<std::size_t>(-1);

struct TableInfo {
    std::string schema;
    std::string name;
};
struct ColumnInfo {
    std::string name;
    std::string data_type;
    bool nullable = false;
    std::optional<std::string> default_value;
    bool is_pk = false;
};
nlohmann::ordered_json tables_to_json(const std::vector<TableInfo>& tables);
nlohmann::ordered_json columns_to_json(const std::vector<ColumnInfo>& columns);

// One column of a new table, as the table editor sends it.
struct ColumnDef {
    std::string name;
    std::string data_type;
    bool nullable = true;
    std::optional<std::string> default_value;
    bool is_pk = false;
};

// One statement and the values bound to its placeholders ($1.. on PostgreSQL, ? on MySQL).
struct BoundStatement {
    std::string sql;
    std::vector<nlohmann::json> params;
};

inline constexpr std::string_view k_err_no_columns = "En az bir kolon gerekli";
inline constexpr std::string_view k_err_column_blank = "Kolon adı ve tipi gerekli";
inline constexpr std::string_view k_err_delete_no_key = "Birincil anahtar yok (silme güvenli değil)";
inline constexpr std::string_view k_err_update_no_key = "Birincil anahtar yok (güncelleme güvenli değil)";
inline constexpr std::string_view k_err_no_values = "Değer yok";
inline constexpr std::string_view k_err_delete_many =
    "Anahtar birden çok satırla eşleşiyor; hiçbir satır silinmedi";

// Statement builders (pure). Names are quoted for the kind; values are bound, never spliced in.
Result<std::string> build_create_table(SqlKind kind, const std::string& schema, const std::string& table,
                                       const std::vector<ColumnDef>& columns);
BoundStatement build_delete(SqlKind kind, const std::string& schema, const std::string& table,
                            const nlohmann::json& pk);
BoundStatement build_key_count(SqlKind kind, const std::string& schema, const std::string& table,
                               const nlohmann::json& pk);
BoundStatement build_insert(SqlKind kind, const std::string& schema, const std::string& table,
                            const nlohmann::json& values);
BoundStatement build_update(SqlKind kind, const std::string& schema, const std::string& table,
                            const nlohmann::json& pk, const nlohmann::json& values);
std::string build_drop_schema(SqlKind kind, const std::string& name, bool cascade);
std::string schemas_query(SqlKind kind);

// Holds at most `keep` rows, and only while the values of the rows held take at most `keep_bytes` as
// JSON text (from the first row that would pass it on, none more is held); the rest are read and counted, never held.
Result<JsonRows> db_query_json_rows(const DbSession& session, const std::string& sql,
                                    std::size_t keep = k_keep_all_rows, std::size_t keep_bytes = k_keep_all_rows);
// The same on a connection the caller holds (a job's connection of its own).
Result<JsonRows> query_json_rows_on(SqlConn& conn, SqlKind kind, const std::string& sql,
                                    std::size_t keep = k_keep_all_rows, std::size_t keep_bytes = k_keep_all_rows);
Result<std::uint64_t> db_execute(const DbSession& session, const std::string& sql,
                                 const std::vector<nlohmann::json>& params = {});

Result<QueryResult> db_run_query(const DbState& state, const std::string& session_id, const std::string& sql);
// The same holding at most `keep` rows within `keep_bytes` (as db_query_json_rows); `row_count` counts
// every row the statement answered.
struct QueryHead {
    QueryResult result;
    std::uint64_t row_count = 0;
};
Result<QueryHead> db_run_query_head(const DbState& state, const std::string& session_id, const std::string& sql,
                                    std::size_t keep, std::size_t keep_bytes = k_keep_all_rows);
// The same answer as the JSON text of write_query_result, written in pieces while the rows arrive:
// the peak is about the size of the text, not of the rows held as values nor of a buffer grown for it.
// Each piece is offered to `early` as it closes (see TextPieces::send_to); the pieces returned are the rest.
// Once `early` drops one as unwanted the statement is cancelled and the answer is the error "cancelled".
// Once a piece is offered the text marks its rows for a reader that parses them as they come: a newline
// where the rows array opens and one at the end of every piece offered (between two rows); the text
// holds no other raw newline.
Result<TextPieces> db_run_query_text(const DbState& state, const std::string& session_id, const std::string& sql,
                                     PieceOut early = {});
Result<std::uint64_t> db_run_script(const DbState& state, const std::string& session_id, const std::string& sql);
Result<std::vector<TableInfo>> db_list_tables(const DbState& state, const std::string& session_id);
Result<std::vector<ColumnInfo>> db_list_columns(const DbState& state, const std::string& session_id,
                                                const std::string& schema, const std::string& table);
Result<QueryResult> db_table_rows(const DbState& state, const std::string& session_id, const std::string& schema,
                                  const std::string& table, std::int64_t limit, std::int64_t offset);
Result<std::vector<std::string>> db_list_schemas(const DbState& state, const std::string& session_id);

enum class DdlKind { CreateDatabase, CreateSchema };
Result<void> db_create_named(const DbState& state, const std::string& session_id, DdlKind what,
                             const std::string& name);
Result<void> db_drop_schema(const DbState& state, const std::string& session_id, const std::string& name,
                            bool cascade);
Result<void> db_drop_table(const DbState& state, const std::string& session_id, const std::string& schema,
                           const std::string& table);
Result<void> db_create_table(const DbState& state, const std::string& session_id, const std::string& schema,
                             const std::string& table, const std::vector<ColumnDef>& columns);
// Deletes at most one row: a key that matches several rows is refused and nothing is deleted.
Result<std::uint64_t> db_delete(const DbState& state, const std::string& session_id, const std::string& schema,
                                const std::string& table, const nlohmann::json& pk);
Result<std::uint64_t> db_insert(const DbState& state, const std::string& session_id, const std::string& schema,
                                const std::string& table, const nlohmann::json& values);
Result<std::uint64_t> db_update(const DbState& state, const std::string& session_id, const std::string& schema,
                                const std::string& table, const nlohmann::json& pk, const nlohmann::json& values);

}  // namespace velorn::core::db
