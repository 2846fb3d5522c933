#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/db/db_ops.hpp"
#include "core/src/db/mysql_values.hpp"
#include "core/src/db/sql_text.hpp"

namespace velorn::core::db {
namespace sql_text_test {

using nlohmann::json;

TEST(SqlText, QuoteIdentDoublesOnlyTheKindsQuote) {
    struct Case {
        SqlKind kind;
        std::string name, quoted;
    };
    const Case cases[] = {
        {SqlKind::Postgres, "sales", "\"sales\""},
        {SqlKind::MySql, "sales", "`sales`"},
        {SqlKind::Postgres, "a\"b", "\"a\"\"b\""},
        {SqlKind::Postgres, "a`b", "\"a`b\""},
        {SqlKind::MySql, "a`b", "`a``b`"},
        {SqlKind::MySql, "a\"b", "`a\"b`"},
        {SqlKind::Postgres, "", "\"\""},
        {SqlKind::Postgres, " x; DROP TABLE t; --", "\" x; DROP TABLE t; --\""},
        {SqlKind::MySql, "``", "``````"},
    };
    for (const auto& c : cases) EXPECT_EQ(sql_quote_ident(c.kind, c.name), c.quoted) << c.name;
}

TEST(SqlText, LiteralsFollowTheServersBackslashSetting) {
    struct Case {
        json value;
        std::string escape, plain;
    };
    const Case cases[] = {
        {nullptr, "NULL", "NULL"},
        {true, "TRUE", "TRUE"},
        {false, "FALSE", "FALSE"},
        {5, "5", "5"},
        {-12, "-12", "-12"},
        {1.5, "1.5", "1.5"},
        {1e20, "1e+20", "1e+20"},
        {"O'Brien", "'O''Brien'", "'O''Brien'"},
        {"a\\b", "'a\\\\b'", "'a\\b'"},
        {"\\'", "'\\\\'''", "'\\'''"},
        {json::array({1, 2}), "'[1,2]'", "'[1,2]'"},
        {json{{"k", "it's"}}, "'{\"k\":\"it''s\"}'", "'{\"k\":\"it''s\"}'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sql_literal(c.value, Backslashes::Escape), c.escape) << c.value.dump();
        EXPECT_EQ(sql_literal(c.value, Backslashes::Plain), c.plain) << c.value.dump();
    }
    EXPECT_EQ(sql_assignment(SqlKind::Postgres, "id", 5, Backslashes::Plain), "\"id\"=5");
    EXPECT_EQ(sql_assignment(SqlKind::MySql, "n`m", "x", Backslashes::Escape), "`n``m`='x'");
}

TEST(SqlText, TlsModeAndLoopback) {
    struct Case {
        std::optional<std::string> mode;
        std::string host;
        SqlTlsMode want;
    };
    const Case cases[] = {
        {" Require ", "db.example", SqlTlsMode::Require},
        {"required", "db.example", SqlTlsMode::Require},
        {"DISABLED", "db.example", SqlTlsMode::Disable},
        {"\t Disabled ", "db.example", SqlTlsMode::Disable},
        {"verify_full", "localhost", SqlTlsMode::VerifyFull},
        {"verify-identity", "localhost", SqlTlsMode::VerifyFull},
        {"prefer", "192.0.2.10", SqlTlsMode::VerifyFull},
        {"verify-ca", "localhost", SqlTlsMode::Prefer},
        {"verify_identity", "db.example", SqlTlsMode::VerifyFull},
        {std::nullopt, "LOCALHOST", SqlTlsMode::Prefer},
        {std::nullopt, "[::1]", SqlTlsMode::Prefer},
        {std::nullopt, "[[localhost]]", SqlTlsMode::Prefer},
        {std::nullopt, " 127.4.5.6 ", SqlTlsMode::Prefer},
        {"", "127.0.0.1", SqlTlsMode::Prefer},
        {std::nullopt, "192.0.2.10", SqlTlsMode::VerifyFull},
        {std::nullopt, "10.0.0.1", SqlTlsMode::VerifyFull},
        {std::nullopt, "::ffff:127.0.0.1", SqlTlsMode::VerifyFull},
        {std::nullopt, "127.0.0.1:5432", SqlTlsMode::VerifyFull},
        {std::nullopt, "localhost.example", SqlTlsMode::VerifyFull},
        {std::nullopt, "", SqlTlsMode::VerifyFull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sql_tls_mode(c.mode, c.host), c.want) << c.mode.value_or("<none>") << " " << c.host;
}

TEST(SqlText, KindIsAnExactWord) {
    EXPECT_EQ(sql_kind_of(std::nullopt), SqlKind::Postgres);
    EXPECT_EQ(sql_kind_of("mysql"), SqlKind::MySql);
    EXPECT_EQ(sql_kind_of("mariadb"), SqlKind::MySql);
    EXPECT_EQ(sql_kind_of("MySQL"), SqlKind::Postgres);
    EXPECT_EQ(sql_kind_of("MariaDB"), SqlKind::Postgres);
    EXPECT_EQ(sql_kind_of(""), SqlKind::Postgres);
    EXPECT_EQ(sql_kind_of("mssql"), std::nullopt);
    EXPECT_EQ(sql_kind_of("sqlserver"), std::nullopt);
    EXPECT_EQ(sql_kind_of("MSSQL"), SqlKind::Postgres);
}

TEST(SqlText, ConnectErrorGetsTheHintOnlyForVerifiedTls) {
    const std::string hint =
        "Bağlantı hatası: x certificate y — sunucu sertifikası doğrulanamadı ya da TLS desteklenmiyor. Bağlantı "
        "ayarındaki SSL modundan \"require (doğrulamasız)\" ya da \"kapalı\" seçebilirsiniz.";
    EXPECT_EQ(db_connect_error_text("x certificate y", true, SqlTlsMode::VerifyFull), hint);
    EXPECT_EQ(db_connect_error_text("x certificate y", false, SqlTlsMode::Require), "Bağlantı hatası: x certificate y");
    EXPECT_TRUE(db_connect_error_text("handshake", true, SqlTlsMode::VerifyFull).ends_with("seçebilirsiniz."));
    EXPECT_EQ(db_connect_error_text("x certificate y", true, SqlTlsMode::Require), "Bağlantı hatası: x certificate y");
    // Only the driver's failure kind counts, never words in the text (a user may be named so).
    for (const char* detail : {"password authentication failed for user \"certificate_admin\"", "bad TLS record"})
        EXPECT_EQ(db_connect_error_text(detail, false, SqlTlsMode::VerifyFull), std::string("Bağlantı hatası: ") + detail);
    EXPECT_EQ(db_connect_error_text("password authentication failed", false, SqlTlsMode::VerifyFull),
              "Bağlantı hatası: password authentication failed");
}

TEST(SqlText, QueryCleaningAndShape) {
    EXPECT_EQ(clean_query_text("  SELECT 1;; "), "SELECT 1");
    EXPECT_EQ(clean_query_text("SELECT ';' ; ;"), "SELECT ';' ;");
    EXPECT_EQ(clean_query_text("\u00a0select 1;\n"), "select 1");
    EXPECT_EQ(clean_query_text(" ;; "), "");
    struct Case {
        std::string text;
        QueryShape pg, my;
    };
    const Case cases[] = {
        {"SELECT 1", QueryShape::Rows, QueryShape::Rows},
        {"selection", QueryShape::Rows, QueryShape::Rows},
        {"WITH a AS (SELECT 1) SELECT * FROM a", QueryShape::Rows, QueryShape::Rows},
        {"Table t", QueryShape::Rows, QueryShape::Rows},
        {"values (1)", QueryShape::Rows, QueryShape::Rows},
        {"describe t", QueryShape::Rows, QueryShape::Rows},
        {"without", QueryShape::Rows, QueryShape::Rows},
        {"SHOW server_version", QueryShape::RowsUnwrapped, QueryShape::Rows},
        {"EXPLAIN SELECT 1", QueryShape::RowsUnwrapped, QueryShape::Rows},
        {"UPDATE t SET a=1", QueryShape::Count, QueryShape::Count},
        {"-- c\nSELECT 1", QueryShape::Count, QueryShape::Count},
        {"(SELECT 1)", QueryShape::Count, QueryShape::Count},
        {"DESC t", QueryShape::Count, QueryShape::Count},
        {"", QueryShape::Count, QueryShape::Count},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_shape(SqlKind::Postgres, c.text), c.pg) << c.text;
        EXPECT_EQ(query_shape(SqlKind::MySql, c.text), c.my) << c.text;
    }
    EXPECT_EQ(pg_row_wrapper("SELECT 1 -- note"), "SELECT to_json(_q)::text AS _row FROM (SELECT 1 -- note\n) _q");
}

TEST(SqlText, StatementBuilders) {
    const std::vector<ColumnDef> cols{{"id", "integer", false, std::nullopt, true},
                                      {"title", "text", true, "'x'", false}};
    EXPECT_EQ(*build_create_table(SqlKind::Postgres, "public", "items", cols),
              "CREATE TABLE \"public\".\"items\" (\"id\" integer NOT NULL, \"title\" text DEFAULT 'x', PRIMARY KEY "
              "(\"id\"))");
    EXPECT_EQ(*build_create_table(SqlKind::MySql, "public", "items", cols),
              "CREATE TABLE `public`.`items` (`id` integer NOT NULL, `title` text DEFAULT 'x', PRIMARY KEY (`id`))");
    const std::vector<ColumnDef> loose{{" a ", "int", true, "  ", true}, {"b", "int", true, " 1 ", true}};
    EXPECT_EQ(*build_create_table(SqlKind::Postgres, "", "t", loose),
              "CREATE TABLE \"\".\"t\" (\" a \" int, \"b\" int DEFAULT  1 , PRIMARY KEY (\" a \", \"b\"))");
    const std::vector<ColumnDef> no_key{{"a", "int", true, std::nullopt, false}};
    EXPECT_EQ(*build_create_table(SqlKind::Postgres, "s", "t", no_key), "CREATE TABLE \"s\".\"t\" (\"a\" int)");
    const std::vector<ColumnDef> second_blank{{"a", "int", true, std::nullopt, false}, {"b", "\u3000", true, std::nullopt, false}};
    EXPECT_EQ(build_create_table(SqlKind::Postgres, "s", "t", second_blank).error().text(), "Kolon adı ve tipi gerekli");
    const std::vector<ColumnDef> blank_name{{" \t", "int", true, std::nullopt, false}};
    EXPECT_EQ(build_create_table(SqlKind::MySql, "s", "t", blank_name).error().text(), "Kolon adı ve tipi gerekli");
    EXPECT_EQ(build_create_table(SqlKind::MySql, "s", "t", {}).error().text(), "En az bir kolon gerekli");

    const auto del = build_delete(SqlKind::Postgres, "public", "t", json{{"id", 5}, {"k", "O'B"}});
    EXPECT_EQ(del.sql, "DELETE FROM \"public\".\"t\" WHERE \"id\"=$1 AND \"k\"=$2");
    EXPECT_EQ(del.params, (std::vector<json>{5, "O'B"}));
    const auto upd = build_update(SqlKind::MySql, "d", "t", json{{"id", 1}}, json{{"a", nullptr}, {"b", true}});
    EXPECT_EQ(upd.sql, "UPDATE `d`.`t` SET `a`=?, `b`=? WHERE `id`=?");
    EXPECT_EQ(upd.params, (std::vector<json>{nullptr, true, 1}));
    const auto ins = build_insert(SqlKind::Postgres, "s", "t", json{{"x\"y", 1}, {"z", "v"}});
    EXPECT_EQ(ins.sql, "INSERT INTO \"s\".\"t\" (\"x\"\"y\", \"z\") VALUES ($1, $2)");
    EXPECT_EQ(build_drop_schema(SqlKind::Postgres, "s", true), "DROP SCHEMA \"s\" CASCADE");
    EXPECT_EQ(build_drop_schema(SqlKind::Postgres, "s", false), "DROP SCHEMA \"s\"");
    EXPECT_EQ(build_drop_schema(SqlKind::MySql, "s", true), "DROP SCHEMA `s`");
}

TEST(SqlText, QueryResultJsonForm) {
    QueryResult r;
    EXPECT_EQ(write_query_result(r).dump(), R"({"columns":[],"rows":[],"affected":null,"total":null})");
    r.columns = {"b", "a"};
    nlohmann::ordered_json row;
    row["b"] = 1;
    row["a"] = "x";
    r.rows.push_back(row);
    r.total = -1;
    EXPECT_EQ(write_query_result(r).dump(), R"({"columns":["b","a"],"rows":[{"b":1,"a":"x"}],"affected":null,"total":-1})");
    QueryResult c;
    c.affected = 18446744073709551615ull;
    EXPECT_EQ(write_query_result(c).dump(), R"({"columns":[],"rows":[],"affected":18446744073709551615,"total":null})");
}

TEST(MySqlValues, TextForms) {
    const std::pair<std::string, std::string> decimals[] = {
        {"12.50", "12.50"},           {"0.000000120000", "1.20000E-7"}, {"0.000001", "0.000001"},
        {"0.0000001", "1E-7"},        {"-0.00000012", "-1.2E-7"},       {"0.000000000", "0.000000000"},
        {"100.0000001", "100.0000001"}, {"5", "5"},
    };
    for (const auto& [sent, want] : decimals) EXPECT_EQ(mysql_decimal_text(sent), want) << sent;
    EXPECT_EQ(mysql_date_text(2024, 1, 2), "2024-01-02");
    EXPECT_EQ(mysql_time_text(3, 4, 5, 120000), "03:04:05.120");
    EXPECT_EQ(mysql_time_text(3, 4, 5, 120001), "03:04:05.120001");
    EXPECT_EQ(mysql_time_text(0, 0, 0, 0), "00:00:00");
    EXPECT_EQ(utf8_lossy("A\xFF"), "A\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xC3\xA7\xC3"), "\xC3\xA7\xEF\xBF\xBD");
    EXPECT_EQ(mysql_bit_value(std::string_view("\x01\x00", 2)), 256u);
}

}  // namespace sql_text_test
}  // namespace velorn::core::db
