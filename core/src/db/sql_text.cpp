#include "core/src/db/sql_text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/src/base/utf8.hpp"

namespace velorn::core::db {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string quoted_text(std::string_view text, Backslashes backslashes) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\\' && backslashes == Backslashes::Escape) out += '\\';
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

std::string sql_quote_ident(SqlKind kind, std::string_view name) {
    const char q = kind == SqlKind::MySql ? '`' : '"';
    std::string out;
    out.reserve(name.size() + 2);
    out += q;
    for (char c : name) {
        if (c == q) out += q;
        out += c;
    }
    out += q;
    return out;
}

std::string sql_literal(const nlohmann::json& value, Backslashes backslashes) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return "NULL";
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? "TRUE" : "FALSE";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return value.dump();
        case nlohmann::json::value_t::string:
            return quoted_text(value.get_ref<const std::string&>(), backslashes);
        default:
            return quoted_text(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), backslashes);
    }
}

std::string sql_assignment(SqlKind kind, std::string_view column, const nlohmann::json& value,
                           Backslashes backslashes) {
    return sql_quote_ident(kind, column) + "=" + sql_literal(value, backslashes);
}

bool is_loopback_host(std::string_view host) {
    std::string_view h = trim_unicode_space(host);
    while (!h.empty() && h.front() == '[') h.remove_prefix(1);
    while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    if (h.empty()) return false;
    if (ascii_lower(h) == "localhost") return true;
    const std::string text(h);
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
        static constexpr std::array<unsigned char, 16> k_loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(v6, k_loop.data(), 16) == 0;
    }
    return false;
}

SqlTlsMode sql_tls_mode(const std::optional<std::string>& ssl_mode, std::string_view host) {
    if (ssl_mode) {
        const std::string m = ascii_lower(trim_unicode_space(*ssl_mode));
        if (m == "require" || m == "required") return SqlTlsMode::Require;
        if (m == "disable" || m == "disabled") return SqlTlsMode::Disable;
        if (m == "verify-full" || m == "verify_full" || m == "verify-identity") return SqlTlsMode::VerifyFull;
    }
    return is_loopback_host(host) ? SqlTlsMode::Prefer : SqlTlsMode::VerifyFull;
}

std::optional<SqlKind> sql_kind_of(const std::optional<std::string>& db_type) {
    if (!db_type) return SqlKind::Postgres;
    if (*db_type == "mysql" || *db_type == "mariadb") return SqlKind::MySql;
    if (*db_type == "mssql" || *db_type == "sqlserver") return std::nullopt;
    return SqlKind::Postgres;
}

std::string db_connect_error_text(std::string_view detail, bool tls_failure, SqlTlsMode mode) {
    std::string out = "Bağlantı hatası: ";
    out += detail;
    if (mode == SqlTlsMode::VerifyFull && tls_failure)
        out += " — sunucu sertifikası doğrulanamadı ya da TLS desteklenmiyor. Bağlantı ayarındaki SSL "
               "modundan \"require (doğrulamasız)\" ya da \"kapalı\" seçebilirsiniz.";
    return out;
}

std::string clean_query_text(std::string_view sql) {
    std::string_view s = trim_unicode_space(sql);
    while (!s.empty() && s.back() == ';') s.remove_suffix(1);
    return std::string(trim_unicode_space(s));
}

QueryShape query_shape(SqlKind kind, std::string_view cleaned) {
    const std::string lower = ascii_lower(cleaned.substr(0, 16));
    const auto starts = [&](std::string_view w) { return lower.starts_with(w); };
    if (starts("show") || starts("explain"))
        return kind == SqlKind::Postgres ? QueryShape::RowsUnwrapped : QueryShape::Rows;
    for (std::string_view w : {"select", "with", "table", "values", "describe"})
        if (starts(w)) return QueryShape::Rows;
    return QueryShape::Count;
}

std::string pg_row_wrapper(std::string_view query) {
    std::string out = "SELECT to_json(_q)::text AS _row FROM (";
    out += query;
    out += "\n) _q";
    return out;
}

}  // namespace velorn::core::db
