#pragma once
// The SQL texts the database client builds: quoted names, literals, the TLS mode and loopback rules,
// the connection-failure text and the cleaning of a query. Pure functions, callable from any thread.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::core::db {

enum class SqlKind { Postgres, MySql };

enum class SqlTlsMode { VerifyFull, Require, Disable, Prefer };

// `name` in the kind's identifier quotes, the quote character inside doubled. Nothing else changes.
std::string sql_quote_ident(SqlKind kind, std::string_view name);

// Backslash escapes: whether the server reads a backslash inside a quoted string as an escape
// (MySQL without NO_BACKSLASH_ESCAPES, PostgreSQL with standard_conforming_strings off).
enum class Backslashes { Escape, Plain };

// A JSON value as an SQL literal: NULL, TRUE/FALSE, a number's JSON text, or quoted text (a string's
// own text, an array's or object's compact JSON text).
std::string sql_literal(const nlohmann::json& value, Backslashes backslashes);
// The quoted column, "=", the literal.
std::string sql_assignment(SqlKind kind, std::string_view column, const nlohmann::json& value,
                           Backslashes backslashes);

// True for "localhost" (any case), 127.x.x.x and ::1, after trimming and removing brackets.
bool is_loopback_host(std::string_view host);
// The mode from the `sslMode` text and the host.
SqlTlsMode sql_tls_mode(const std::optional<std::string>& ssl_mode, std::string_view host);

// The session kind from `dbType`; nothing for the refused SQL Server words.
std::optional<SqlKind> sql_kind_of(const std::optional<std::string>& db_type);

inline constexpr std::string_view k_err_no_session = "Veritabanı oturumu bulunamadı";
inline constexpr std::string_view k_err_sql_server = "SQL Server henüz desteklenmiyor (yakında)";

// "Bağlantı hatası: {detail}", with the long hint when a verified TLS connection failed on TLS.
std::string db_connect_error_text(std::string_view detail, bool tls_failure, SqlTlsMode mode);

// The query as sent: trimmed, trailing semicolons removed, trimmed again.
std::string clean_query_text(std::string_view sql);

// How a cleaned query is run.
enum class QueryShape {
    Rows,          // returns rows: through the row wrapper on PostgreSQL
    RowsUnwrapped, // returns rows, sent as it is (PostgreSQL SHOW and EXPLAIN cannot be wrapped)
    Count,         // returns an affected-row count
};
QueryShape query_shape(SqlKind kind, std::string_view cleaned);

// The PostgreSQL row wrapper. The line break lets a query end in a "--" comment.
std::string pg_row_wrapper(std::string_view query);

}  // namespace velorn::core::db
