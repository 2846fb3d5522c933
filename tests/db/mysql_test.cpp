#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/src/db/db_ops.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/db/server_env.hpp"

namespace velorn::core::db {
namespace mysql_test {

using nlohmann::json;
using test::dbenv::mysql_server;
using test::dbenv::open_request;

class MySqlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = mysql_server();
        if (!s) GTEST_SKIP() << "no MariaDB server: run scripts/servers/mariadb (VELORN_MYSQL_PORT unset)";
        server = *s;
        ASSERT_TRUE(db_open_session(state, open_request(server, "my", "mariadb"))) << "open";
        ASSERT_TRUE(db_run_script(state, "my", "DROP DATABASE IF EXISTS t_my; CREATE DATABASE t_my"));
    }
    void TearDown() override {
        if (server.port) {
            (void)db_run_script(state, "my", "DROP DATABASE IF EXISTS t_my");
            db_close_session(state, "my");
        }
    }
    std::string query_json(const std::string& sql, const std::string& id = "my") {
        auto r = db_run_query(state, id, sql);
        if (!r) return "error: " + r.error().text();
        return write_query_result(std::move(*r)).dump();
    }
    std::string cipher(const std::string& id) {
        auto r = db_run_query(state, id, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
        if (!r) return "error: " + r.error().text();
        return r->rows.at(0)["Value"].get<std::string>();
    }

    test::dbenv::Server server;
    DbState state;
};

// A result of 60,000 columns, one name among them given twice, over 100 rows: each row's cells find
// their names through an index, not a scan of the names before them (n² per row: over an hour here).
TEST_F(MySqlTest, ManyColumnsUnderRepeatedNamesRead) {
    std::string sql = "SELECT seq AS c0";
    for (int i = 1; i < 60'000; ++i) sql += fmt::format(", {} AS c{}", i, i);
    sql += ", -1 AS c7 FROM seq_1_to_100";
    auto r = db_run_query(state, "my", sql);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->rows.size(), 100u);
    const auto& last = r->rows.back();
    EXPECT_EQ(last.size(), 60'000u);
    EXPECT_EQ(last["c0"], 100);
    EXPECT_EQ(last["c7"], -1);
    EXPECT_EQ(std::next(last.begin(), 7).key(), "c7");  // a repeated name keeps its first place
    EXPECT_EQ(last["c59999"], 59999);
}

TEST_F(MySqlTest, TypedValues) {
    ASSERT_TRUE(db_run_script(state, "my", R"(
        SET SESSION sql_mode = '';
        CREATE TABLE t_my.ty (id INT PRIMARY KEY, u BIGINT UNSIGNED, ut TINYINT UNSIGNED, ti TINYINT, ts TIMESTAMP(3) NULL,
          y YEAR, j JSON, st SET('a','b'), e ENUM('x','y'), b1 BIT(1), b12 BIT(12), d DECIMAL(5,2),
          dt DECIMAL(20,12), f FLOAT, db DOUBLE, dtm DATETIME(3), tm TIME, tm2 TIME(6), dd DATE, zd DATE, zdt DATETIME,
          vb VARBINARY(4), txt TEXT, n INT);
        INSERT INTO t_my.ty VALUES (1, 18446744073709551615, 255, -128, '2024-01-02 03:04:05.120', 2024, '{"k": [1, 2]}',
          'a,b', 'y', b'1', b'100000000001', 12.50, 0.000000120000, 0.1, 1.5, '2024-01-02 03:04:05.120',
          '25:00:00', '-01:02:03.000004', '2024-01-02', '0000-00-00', '0000-00-00 00:00:00', X'41FF', 'çay', NULL);
        INSERT INTO t_my.ty (id, b1, d, txt) VALUES (2, b'0', -0.5, 'it''s \\ fine');
    )"));
    const std::string want =
        R"({"columns":["id","u","ut","ti","ts","y","j","st","e","b1","b12","d","dt","f","db","dtm","tm","tm2","dd","zd","zdt","vb","txt","n"],"rows":[)"
        R"({"id":1,"u":"18446744073709551615","ut":255,"ti":-128,"ts":"2024-01-02 03:04:05.120","y":2024,"j":"{\"k\": [1, 2]}",)"
        R"("st":"a,b","e":"y","b1":true,"b12":2049,"d":"12.50","dt":"1.20000E-7","f":0.10000000149011612,"db":1.5,)"
        R"("dtm":"2024-01-02 03:04:05.120","tm":null,"tm2":"01:02:03.000004","dd":"2024-01-02","zd":null,"zdt":null,"vb":"A\ufffd",)"
        R"("txt":"çay","n":null},)"
        R"({"id":2,"u":null,"ut":null,"ti":null,"ts":null,"y":null,"j":null,"st":null,"e":null,"b1":false,"b12":null,)"
        R"("d":"-0.50","dt":null,"f":null,"db":null,"dtm":null,"tm":null,"tm2":null,"dd":null,"zd":null,"zdt":null,"vb":null,)"
        R"("txt":"it's \\ fine","n":null}],"affected":null,"total":null})";
    EXPECT_EQ(json::parse(query_json("SELECT * FROM t_my.ty ORDER BY id")).dump(), json::parse(want).dump());
    // Keys keep the column order.
    EXPECT_TRUE(query_json("SELECT * FROM t_my.ty ORDER BY id").starts_with(R"({"columns":["id","u","ut")"));
}

TEST_F(MySqlTest, QueriesScriptsAndErrors) {
    struct Case {
        std::string sql, want;
    };
    const Case cases[] = {
        {" SELECT 1 AS a ;; ", R"({"columns":["a"],"rows":[{"a":1}],"affected":null,"total":null})"},
        {"SELECT 1 AS a, 2 AS a", R"({"columns":["a","a"],"rows":[{"a":2}],"affected":null,"total":null})"},
        {"SELECT 1 AS a FROM DUAL WHERE 1 = 0", R"({"columns":[],"rows":[],"affected":null,"total":null})"},
        {"SELECT 1 AS a -- closing comment", R"({"columns":["a"],"rows":[{"a":1}],"affected":null,"total":null})"},
        {"SHOW VARIABLES LIKE 'character_set_client'",
         R"({"columns":["Variable_name","Value"],"rows":[{"Variable_name":"character_set_client","Value":"utf8mb4"}],"affected":null,"total":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_json(c.sql), c.want) << c.sql;
    EXPECT_EQ(db_run_script(state, "my", "CREATE TABLE t_my.s (id INT PRIMARY KEY, v TEXT); INSERT INTO t_my.s VALUES "
                                         "(1, 'a'); INSERT INTO t_my.s VALUES (2, 'b'), (3, 'c')").value(),
              3u);
    // Found rows: an update counts the rows it matched, changed or not.
    EXPECT_EQ(query_json("UPDATE t_my.s SET v = v"), R"({"columns":[],"rows":[],"affected":3,"total":null})");
    EXPECT_FALSE(json::parse(query_json("EXPLAIN SELECT * FROM t_my.s"))["rows"].empty());
    const std::string two = db_run_query(state, "my", "SELECT 1; SELECT 2").error().text();
    EXPECT_TRUE(two.starts_with("error returned from database: 1064 (42000): ")) << two;
    const std::string dup = db_run_script(state, "my", "INSERT INTO t_my.s VALUES (4, 'd'); INSERT INTO t_my.s VALUES (1, 'x')")
                                .error().text();
    EXPECT_TRUE(dup.starts_with("error returned from database: 1062 (23000): Duplicate entry")) << dup;
    EXPECT_EQ(db_table_rows(state, "my", "t_my", "s", 10, 0).value().total, 4);
    // LOAD DATA LOCAL is refused by the client: a server cannot read the user's files.
    const std::string local = db_run_script(state, "my", "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t_my.s").error().text();
    EXPECT_TRUE(local.starts_with("error ")) << local;
    // A failure after the first result's rows fails the answer: those rows are not all of it.
    ASSERT_TRUE(db_run_script(state, "my", "CREATE PROCEDURE t_my.rows_then_error() BEGIN SELECT 1 AS a; "
                                           "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'late failure'; END"));
    const std::string late = query_json("CALL t_my.rows_then_error()");
    EXPECT_TRUE(late.starts_with("error: error returned from database: 1644 (45000): late failure")) << late;
}

TEST_F(MySqlTest, AProceduresLaterResultsAreNotKept) {
    if (!test::PeakMemory().usable()) GTEST_SKIP() << "the kernel does not reset the peak of resident memory";
    // Each of the procedure's results after the first holds about 60 MB of rows.
    ASSERT_TRUE(db_run_script(state, "my", "CREATE PROCEDURE t_my.big() BEGIN SELECT 1 AS a; "
                                           "SELECT REPEAT('x', 1000) AS v FROM seq_1_to_60000; "
                                           "SELECT REPEAT('y', 1000) AS v FROM seq_1_to_60000; END"));
    const std::pair<std::string, bool> calls[] = {{"CALL t_my.big()", false}, {"CALL t_my.big(); SELECT 2", true}};
    for (const auto& [sql, script] : calls) {
        const test::PeakMemory peak;
        if (script)
            EXPECT_TRUE(db_run_script(state, "my", sql)) << sql;
        else
            EXPECT_EQ(query_json(sql), R"({"columns":[],"rows":[],"affected":0,"total":null})");
        EXPECT_LT(peak.growth(), 24u << 20) << sql;
    }
}

TEST_F(MySqlTest, HostileNamesAndValuesRoundTrip) {
    const std::string table = "t`x; DROP DATABASE t_my; --";
    const std::vector<ColumnDef> cols{{"id", "INT", false, std::nullopt, true},
                                      {"v`al\"", "TEXT", true, std::nullopt, false},
                                      {"tag", "VARCHAR(10)", true, "'same'", false}};
    ASSERT_TRUE(db_create_table(state, "my", "t_my", table, cols));
    const std::vector<std::string> values{"O'Brien", "a\\b", "\\'; DROP TABLE s; --", "ünïcødé ☃ 😀", "\\", "?", "%_"};
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto r = db_insert(state, "my", "t_my", table, json{{"id", i}, {"v`al\"", values[i]}});
        ASSERT_TRUE(r) << values[i] << ": " << r.error().text();
        EXPECT_EQ(*r, 1u);
    }
    auto page = db_table_rows(state, "my", "t_my", table, 100, 0).value();
    EXPECT_EQ(page.total, static_cast<std::int64_t>(values.size()));
    for (const auto& row : page.rows) EXPECT_EQ(row["v`al\""], values[row["id"].get<std::size_t>()]);
    EXPECT_EQ(columns_to_json(db_list_columns(state, "my", "t_my", table).value()).dump(),
              R"([{"name":"id","data_type":"int","nullable":false,"default":null,"is_pk":true},)"
              R"({"name":"v`al\"","data_type":"text","nullable":true,"default":"NULL","is_pk":false},)"
              R"({"name":"tag","data_type":"varchar","nullable":true,"default":"'same'","is_pk":false}])");

    // Literals follow the connection's backslash setting, with and without NO_BACKSLASH_ESCAPES.
    for (const char* mode : {"", "NO_BACKSLASH_ESCAPES"}) {
        ASSERT_TRUE(db_run_script(state, "my", fmt::format("SET GLOBAL sql_mode = '{}'", mode)));
        ASSERT_TRUE(db_open_session(state, open_request(server, "lit", "mysql")));
        auto session = db_session_get(state, "lit").value();
        auto lease = session.pool->acquire().value();
        for (const auto& v : values) {
            auto rows = lease->query("SELECT " + sql_literal(v, lease->backslashes()) + " AS v", {});
            ASSERT_TRUE(rows) << mode << " " << v;
            EXPECT_EQ(rows->rows.at(0).at(0), v) << mode;
        }
    }
    ASSERT_TRUE(db_run_script(state, "my", "SET GLOBAL sql_mode = DEFAULT"));
    db_close_session(state, "lit");

    EXPECT_EQ(db_update(state, "my", "t_my", table, json{{"v`al\"", "a\\b"}}, json{{"tag", "x\\'"}}).value(), 1u);
    EXPECT_EQ(db_delete(state, "my", "t_my", table, json{{"v`al\"", "\\"}}).value(), 1u);
    EXPECT_EQ(db_delete(state, "my", "t_my", table, json{{"id", nullptr}}).value(), 0u);
    EXPECT_EQ(db_delete(state, "my", "t_my", table, json{{"tag", "same"}}).error().text(),
              "Anahtar birden çok satırla eşleşiyor; hiçbir satır silinmedi");
    EXPECT_EQ(db_table_rows(state, "my", "t_my", table, 100, 0).value().total, static_cast<std::int64_t>(values.size() - 1));
    EXPECT_EQ(db_run_query(state, "my", "SELECT tag FROM t_my.`t``x; DROP DATABASE t_my; --` WHERE id = 1").value().rows.at(0)["tag"],
              "x\\'");
}

TEST_F(MySqlTest, SchemasTablesAndDdl) {
    ASSERT_TRUE(db_run_script(state, "my", "CREATE TABLE t_my.zeta (a INT); CREATE TABLE t_my.alpha (a INT); "
                                         "CREATE VIEW t_my.vw AS SELECT 1 AS x"));
    auto in_db = open_request(server, "indb", "mysql");
    in_db.database = "t_my";
    ASSERT_TRUE(db_open_session(state, in_db));
    auto tables = db_list_tables(state, "indb").value();
    EXPECT_EQ(tables_to_json(tables).dump(), R"([{"schema":"t_my","name":"alpha"},{"schema":"t_my","name":"zeta"}])");
    db_close_session(state, "indb");
    auto schemas = db_list_schemas(state, "my").value();
    EXPECT_NE(std::find(schemas.begin(), schemas.end(), "t_my"), schemas.end());
    EXPECT_EQ(std::find(schemas.begin(), schemas.end(), "mysql"), schemas.end());
    EXPECT_EQ(std::find(schemas.begin(), schemas.end(), "information_schema"), schemas.end());
    ASSERT_TRUE(db_create_named(state, "my", DdlKind::CreateDatabase, "t_my2`"));
    ASSERT_TRUE(db_run_script(state, "my", "CREATE TABLE `t_my2```.x (a INT)"));
    EXPECT_TRUE(db_drop_table(state, "my", "t_my2`", "x"));
    EXPECT_TRUE(db_drop_schema(state, "my", "t_my2`", true));
    EXPECT_TRUE(db_create_named(state, "my", DdlKind::CreateSchema, "t_my").error().text().starts_with(
        "error returned from database: 1007"));
    auto page = db_table_rows(state, "my", "t_my", "none", 1, 0);
    EXPECT_TRUE(page.error().text().starts_with("error returned from database: 1146")) << page.error().text();
}

TEST_F(MySqlTest, TlsModes) {
    struct Case {
        std::uint16_t port;
        std::optional<std::string> mode;
        bool ok;
        bool encrypted;
        bool hint;
    };
    const std::uint16_t tls = server.port, plain = server.plain_port;
    const Case cases[] = {
        {tls, std::nullopt, true, true, false},   {tls, "REQUIRED", true, true, false},
        {tls, " disable ", true, false, false},   {tls, "verify-full", false, false, true},
        {plain, std::nullopt, true, false, false}, {plain, "require", false, false, false},
        {plain, "verify-identity", false, false, true},
    };
    for (const auto& c : cases) {
        auto req = open_request(server, "tls", "mysql", c.mode);
        req.port = c.port;
        auto r = db_open_session(state, req);
        const std::string label = std::to_string(c.port == tls) + " " + c.mode.value_or("-");
        ASSERT_EQ(r.has_value(), c.ok) << label << (r ? "" : r.error().text());
        if (c.ok) {
            EXPECT_EQ(!cipher("tls").empty(), c.encrypted) << label;
            db_close_session(state, "tls");
        } else {
            EXPECT_TRUE(r.error().text().starts_with("Bağlantı hatası: ")) << r.error().text();
            EXPECT_EQ(r.error().text().ends_with("\"kapalı\" seçebilirsiniz."), c.hint) << label << r.error().text();
        }
    }
    DbState trusting(DbState::Options{PoolOptions{}, server.ca});
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto req = open_request(server, "v", "mysql", "verify_full");
        req.host = host;
        auto r = db_open_session(trusting, req);
        ASSERT_TRUE(r) << host << " " << r.error().text();
        auto c = db_run_query(trusting, "v", "SHOW SESSION STATUS LIKE 'Ssl_cipher'").value();
        EXPECT_FALSE(c.rows.at(0)["Value"].get<std::string>().empty());
    }
    auto bad = open_request(server, "my", "mysql", "require");
    bad.password.emplace("wrong");
    const std::string denied = db_open_session(state, bad).error().text();
    EXPECT_TRUE(denied.starts_with("Bağlantı hatası: error returned from database: 1045 (28000): Access denied")) << denied;
    EXPECT_TRUE(db_run_query(state, "my", "SELECT 1")) << "the failed open kept the earlier session";
}

TEST_F(MySqlTest, ReadOnlySessionRefusesWrites) {
    ASSERT_TRUE(db_run_script(state, "my", "CREATE TABLE t_my.w (a INT)"));
    auto req = open_request(server, "ro", "mysql", "require");
    req.read_only = true;
    ASSERT_TRUE(db_open_session(state, req));
    EXPECT_TRUE(db_run_query(state, "ro", "SELECT * FROM t_my.w"));
    const std::string err = db_run_query(state, "ro", "INSERT INTO t_my.w VALUES (1)").error().text();
    EXPECT_TRUE(err.starts_with("error returned from database: 1792")) << err;
    db_close_session(state, "ro");
}

}  // namespace mysql_test
}  // namespace velorn::core::db
