#include <gtest/gtest.h>

#include "core/src/base/utf8.hpp"

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "core/src/db/db_ops.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/db/server_env.hpp"

namespace velorn::core::db {
namespace pg_test {

using nlohmann::json;
using nlohmann::ordered_json;
using test::dbenv::open_request;
using test::dbenv::pg_server;

class PgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = pg_server();
        if (!s) GTEST_SKIP() << "no PostgreSQL server: run scripts/servers/postgres (VELORN_PG_PORT unset)";
        server = *s;
        ASSERT_TRUE(db_open_session(state, open_request(server, "pg", std::nullopt))) << "open";
        ASSERT_TRUE(db_run_script(state, "pg", "DROP SCHEMA IF EXISTS t_pg CASCADE; CREATE SCHEMA t_pg"));
    }
    void TearDown() override {
        if (server.port) {
            (void)db_run_script(state, "pg", "DROP SCHEMA IF EXISTS t_pg CASCADE");
            db_close_session(state, "pg");
        }
    }
    std::string query_json(const std::string& sql) {
        auto r = db_run_query(state, "pg", sql);
        if (!r) return "error: " + r.error().text();
        return write_query_result(std::move(*r)).dump();
    }
    std::string error_of(const std::string& sql) {
        auto r = db_run_query(state, "pg", sql);
        return r ? "no error" : r.error().text();
    }

    test::dbenv::Server server;
    DbState state;
};

TEST_F(PgTest, QueriesAndConversions) {
    struct Case {
        std::string sql, want;
    };
    const Case cases[] = {
        {"  SELECT 1 AS a;; ", R"({"columns":["a"],"rows":[{"a":1}],"affected":null,"total":null})"},
        {"SELECT 1 AS a -- a closing comment", R"({"columns":["a"],"rows":[{"a":1}],"affected":null,"total":null})"},
        {"select 1 as a where false", R"({"columns":[],"rows":[],"affected":null,"total":null})"},
        {"SELECT -5::bigint AS neg, 9223372036854775807::bigint AS big, 18446744073709551616::numeric AS huge",
         R"({"columns":["neg","big","huge"],"rows":[{"neg":-5,"big":"9223372036854775807","huge":"18446744073709551616"}],"affected":null,"total":null})"},
        {"SELECT 12.50::numeric AS d, 0.1::float4 AS f4, 'NaN'::float8 AS nan, NULL::int AS n, true AS b",
         R"({"columns":["d","f4","nan","n","b"],"rows":[{"d":12.5,"f4":0.1,"nan":"NaN","n":null,"b":true}],"affected":null,"total":null})"},
        {"SELECT DATE '2024-01-02' AS d, TIMESTAMP '2024-01-02 03:04:05.12' AS ts, INTERVAL '25 hours' AS iv",
         R"({"columns":["d","ts","iv"],"rows":[{"d":"2024-01-02","ts":"2024-01-02T03:04:05.12","iv":"25:00:00"}],"affected":null,"total":null})"},
        {"SELECT B'101'::bit(3) AS bits, '\\x41ff'::bytea AS bin, 'a''b\\c'::text AS s, '{\"k\":[1,2]}'::jsonb AS j, ARRAY[1,2] AS arr",
         R"({"columns":["bits","bin","s","j","arr"],"rows":[{"bits":"101","bin":"\\x41ff","s":"a'b\\c","j":{"k":[1,2]},"arr":[1,2]}],"affected":null,"total":null})"},
        {"SELECT 1 AS a, 2 AS a", R"({"columns":["a"],"rows":[{"a":2}],"affected":null,"total":null})"},
        {"SELECT x FROM (VALUES (1e400::numeric), (1)) v(x)",
         R"({"columns":["x"],"rows":[null,{"x":1}],"affected":null,"total":null})"},
        {"SHOW standard_conforming_strings", R"({"columns":["standard_conforming_strings"],"rows":[{"standard_conforming_strings":"on"}],"affected":null,"total":null})"},
        {"WITH a AS (SELECT 2 AS n) SELECT n FROM a", R"({"columns":["n"],"rows":[{"n":2}],"affected":null,"total":null})"},
        {"(SELECT 1)", R"({"columns":[],"rows":[],"affected":1,"total":null})"},
        {"-- note\nSELECT 1", R"({"columns":[],"rows":[],"affected":1,"total":null})"},
        {"", R"({"columns":[],"rows":[],"affected":0,"total":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_json(c.sql), c.want) << c.sql;
    const json explain = json::parse(query_json("EXPLAIN SELECT 1"));
    EXPECT_EQ(explain["columns"], json::array({"QUERY PLAN"}));
    EXPECT_FALSE(explain["rows"].empty());
}

TEST_F(PgTest, StatementsScriptsAndErrors) {
    EXPECT_EQ(db_run_script(state, "pg", "CREATE TABLE t_pg.s (id int PRIMARY KEY, v text); INSERT INTO t_pg.s "
                                         "VALUES (1, 'a'); INSERT INTO t_pg.s VALUES (2, 'b')").value(),
              2u);
    EXPECT_EQ(query_json("UPDATE t_pg.s SET v = v"), R"({"columns":[],"rows":[],"affected":2,"total":null})");
    EXPECT_TRUE(error_of("SELECT 1; SELECT 2").starts_with("error returned from database: ")) << error_of("SELECT 1; SELECT 2");
    EXPECT_TRUE(error_of("SELEC 1").starts_with("error returned from database: syntax error")) << error_of("SELEC 1");
    EXPECT_TRUE(error_of("SELECT 1/0").starts_with("error returned from database: division by zero"));
    EXPECT_EQ(error_of(std::string("SELECT 1\0 ; DROP SCHEMA t_pg CASCADE", 36)), "NUL karakteri içeren metin gönderilemez");
    // A failing statement ends the script; PostgreSQL rolls the implicit transaction back.
    EXPECT_TRUE(db_run_script(state, "pg", "INSERT INTO t_pg.s VALUES (3, 'c'); INSERT INTO t_pg.s VALUES (1, 'dup')")
                    .error().text().starts_with("error returned from database: duplicate key"));
    EXPECT_EQ(db_table_rows(state, "pg", "t_pg", "s", 10, 0).value().total, 2);
    // A script that leaves a transaction open does not leak it into the next statement.
    EXPECT_EQ(db_run_script(state, "pg", "BEGIN; DELETE FROM t_pg.s").value(), 2u);
    EXPECT_EQ(db_table_rows(state, "pg", "t_pg", "s", 10, 0).value().total, 2);
    EXPECT_EQ(db_run_query(state, "nope", "SELECT 1").error().text(), "Veritabanı oturumu bulunamadı");
    EXPECT_EQ(db_run_script(state, "nope", "SELECT 1").error().text(), "Veritabanı oturumu bulunamadı");
    // COPY cannot stall a connection: data out is dropped, data in is refused.
    EXPECT_EQ(db_run_script(state, "pg", "COPY (SELECT generate_series(1, 3)) TO STDOUT").value(), 3u);
    EXPECT_TRUE(db_run_script(state, "pg", "COPY t_pg.s FROM STDIN").error().text().find("not supported") != std::string::npos);
    EXPECT_TRUE(db_run_query(state, "pg", "COPY t_pg.s FROM STDIN").error().text().find("not supported") != std::string::npos);
    EXPECT_EQ(query_json("COPY t_pg.s TO STDOUT"), R"({"columns":[],"rows":[],"affected":2,"total":null})");
    EXPECT_EQ(query_json("SELECT count(*) AS n FROM t_pg.s"), R"({"columns":["n"],"rows":[{"n":2}],"affected":null,"total":null})");
}

// A server's error text reaches the page cut to a sane size, on a character boundary and marked; its
// kind stays.
TEST_F(PgTest, AnErrorTextOfTheServerIsCut) {
    const std::string raise = "DO $$ BEGIN RAISE EXCEPTION '%', repeat('é', 300000); END $$";
    auto query = db_run_query(state, "pg", raise);
    auto script = db_run_script(state, "pg", raise);
    ASSERT_FALSE(query);
    ASSERT_FALSE(script);
    const Error errors[] = {query.error(), script.error()};
    for (const auto& e : errors) {
        const bool is_script = &e == &errors[1];
        const std::string text = e.text();
        EXPECT_EQ(e.code, k_code_db) << is_script;
        EXPECT_TRUE(text.starts_with("error returned from database: éé")) << is_script;
        EXPECT_TRUE(text.ends_with("é…")) << is_script;
        EXPECT_LE(text.size(), k_db_text_bytes + std::string_view("…").size()) << is_script;
        EXPECT_TRUE(is_utf8(text)) << is_script;
    }
}

// A value's object with a million members (about 16 MiB of text) reads in one pass; a repeated
// member keeps its first place and its last value, as the row's own columns do.
TEST_F(PgTest, AnObjectValueWithManyMembersReads) {
    auto r = db_run_query(state, "pg",
                          "SELECT json_object_agg(i, i) AS j FROM generate_series(1, 1000000) i");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->rows.size(), 1u);
    const auto& j = r->rows[0]["j"];
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 1'000'000u);
    EXPECT_EQ(j.begin().key(), "1");
    EXPECT_EQ((--j.end()).key(), "1000000");
    EXPECT_EQ(j["777777"], 777777);
    EXPECT_EQ(query_json(R"(SELECT '{"a":1,"b":{"c":1,"c":2},"a":3}'::json AS j)"),
              R"({"columns":["j"],"rows":[{"j":{"a":3,"b":{"c":2}}}],"affected":null,"total":null})");
}

TEST_F(PgTest, HostileNamesAndValuesRoundTrip) {
    const std::string schema = "t_pg";
    const std::string table = "t\"x; DROP SCHEMA t_pg CASCADE; --";
    const std::vector<ColumnDef> cols{{"id", "integer", false, std::nullopt, true},
                                      {"v\"al`", "text", true, "'x'", false},
                                      {"tag", "text", true, std::nullopt, false}};
    ASSERT_TRUE(db_create_table(state, "pg", schema, table, cols)) << "create";
    const std::vector<std::string> values{"O'Brien", "a\\b", "'; DROP TABLE s; --", "ünïcødé ☃", "\\'", "$1", "?"};
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(db_insert(state, "pg", schema, table, json{{"id", i}, {"v\"al`", values[i]}, {"tag", "same"}}).value(), 1u);
    auto page = db_table_rows(state, "pg", schema, table, 100, 0).value();
    EXPECT_EQ(page.total, static_cast<std::int64_t>(values.size()));
    EXPECT_EQ(page.columns, (std::vector<std::string>{"id", "v\"al`", "tag"}));
    for (const auto& row : page.rows) EXPECT_EQ(row["v\"al`"], values[row["id"].get<std::size_t>()]);

    auto cols_read = db_list_columns(state, "pg", schema, table).value();
    ASSERT_EQ(cols_read.size(), 3u);
    EXPECT_EQ(columns_to_json(cols_read).dump(),
              R"([{"name":"id","data_type":"integer","nullable":false,"default":null,"is_pk":true},)"
              R"({"name":"v\"al`","data_type":"text","nullable":true,"default":"'x'::text","is_pk":false},)"
              R"({"name":"tag","data_type":"text","nullable":true,"default":null,"is_pk":false}])");
    EXPECT_TRUE(db_list_columns(state, "pg", schema, "missing").value().empty());
    auto tables = db_list_tables(state, "pg").value();
    EXPECT_NE(std::find_if(tables.begin(), tables.end(), [&](auto& t) { return t.schema == schema && t.name == table; }),
              tables.end());

    // Update and delete bind their values: a hostile value matches only itself.
    EXPECT_EQ(db_update(state, "pg", schema, table, json{{"v\"al`", "'; DROP TABLE s; --"}}, json{{"tag", "a\\b'"}}).value(), 1u);
    EXPECT_EQ(db_update(state, "pg", schema, table, json{{"id", nullptr}}, json{{"tag", "x"}}).value(), 0u);
    EXPECT_EQ(db_delete(state, "pg", schema, table, json{{"v\"al`", "a\\b"}}).value(), 1u);
    EXPECT_EQ(db_delete(state, "pg", schema, table, json{{"id", 999}}).value(), 0u);
    // A key that names several rows deletes nothing.
    EXPECT_EQ(db_delete(state, "pg", schema, table, json{{"tag", "same"}}).error().text(),
              "Anahtar birden çok satırla eşleşiyor; hiçbir satır silinmedi");
    EXPECT_EQ(db_table_rows(state, "pg", schema, table, 100, 0).value().total, static_cast<std::int64_t>(values.size() - 1));
    auto quoted = db_run_query(state, "pg", "SELECT tag FROM t_pg.\"t\"\"x; DROP SCHEMA t_pg CASCADE; --\" WHERE id = 2").value();
    EXPECT_EQ(quoted.rows.at(0)["tag"], "a\\b'");

    EXPECT_EQ(db_delete(state, "nope", schema, table, json::object()).error().text(),
              "Birincil anahtar yok (silme güvenli değil)");
    EXPECT_EQ(db_update(state, "nope", schema, table, json::object(), json{{"a", 1}}).error().text(),
              "Birincil anahtar yok (güncelleme güvenli değil)");
    EXPECT_EQ(db_update(state, "nope", schema, table, json{{"a", 1}}, json::object()).error().text(), "Değer yok");
    EXPECT_EQ(db_insert(state, "nope", schema, table, json::object()).error().text(), "Değer yok");
    EXPECT_EQ(db_create_table(state, "nope", schema, table, {}).error().text(), "En az bir kolon gerekli");
    EXPECT_EQ(db_create_table(state, "nope", schema, table, cols).error().text(), "Veritabanı oturumu bulunamadı");
}

TEST_F(PgTest, PagesSchemasAndDdl) {
    ASSERT_TRUE(db_run_script(state, "pg", "CREATE TABLE t_pg.o (n int); INSERT INTO t_pg.o SELECT generate_series(1, 5);"
                                         "CREATE VIEW t_pg.v AS SELECT 1 AS x"));
    auto page = db_table_rows(state, "pg", "t_pg", "o", 2, 4).value();
    EXPECT_EQ(write_query_result(page).dump(), R"({"columns":["n"],"rows":[{"n":5}],"affected":null,"total":5})");
    EXPECT_EQ(write_query_result(db_table_rows(state, "pg", "t_pg", "o", 0, 0).value()).dump(),
              R"({"columns":[],"rows":[],"affected":null,"total":5})");
    EXPECT_TRUE(db_table_rows(state, "pg", "t_pg", "o", -1, 0).error().text().starts_with("error returned from database: "));
    EXPECT_TRUE(db_table_rows(state, "pg", "", "o", 1, 0).error().text().starts_with("error returned from database: "));
    auto tables = db_list_tables(state, "pg").value();
    for (const auto& t : tables) EXPECT_FALSE(t.schema == "t_pg" && t.name == "v") << "views are not tables";

    ASSERT_TRUE(db_run_script(state, "pg", "DROP SCHEMA IF EXISTS pgdata CASCADE; DROP SCHEMA IF EXISTS \"pg_x\" CASCADE"));
    ASSERT_TRUE(db_create_named(state, "pg", DdlKind::CreateSchema, "pgdata"));
    auto schemas = db_list_schemas(state, "pg").value();
    const auto has = [&](const std::string& n) { return std::find(schemas.begin(), schemas.end(), n) != schemas.end(); };
    EXPECT_TRUE(has("pgdata"));
    EXPECT_TRUE(has("public"));
    EXPECT_TRUE(has("t_pg"));
    EXPECT_FALSE(has("pg_toast"));
    EXPECT_FALSE(has("information_schema"));
    EXPECT_TRUE(std::is_sorted(schemas.begin(), schemas.end()));
    EXPECT_TRUE(db_drop_schema(state, "pg", "pgdata", false));
    ASSERT_TRUE(db_create_named(state, "pg", DdlKind::CreateSchema, "s\"q"));
    ASSERT_TRUE(db_run_script(state, "pg", "CREATE TABLE \"s\"\"q\".x (a int)"));
    EXPECT_TRUE(db_drop_schema(state, "pg", "s\"q", false).error().text().starts_with("error returned from database: "));
    EXPECT_TRUE(db_drop_schema(state, "pg", "s\"q", true));
    EXPECT_TRUE(db_drop_table(state, "pg", "t_pg", "o"));
    EXPECT_TRUE(db_drop_table(state, "pg", "t_pg", "o").error().text().starts_with("error returned from database: "));
    EXPECT_TRUE(db_create_named(state, "pg", DdlKind::CreateSchema, "").error().text().starts_with("error returned from database: "));
}

TEST_F(PgTest, TlsModesAndConnectFailures) {
    struct Case {
        std::optional<std::string> mode;
        bool ssl;
    };
    const Case cases[] = {{std::nullopt, true}, {" Require ", true}, {"DISABLED", false}, {"prefer", true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(db_open_session(state, open_request(server, "tls", std::nullopt, c.mode))) << c.mode.value_or("-");
        auto r = db_run_query(state, "tls", "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").value();
        EXPECT_EQ(r.rows.at(0)["ssl"], c.ssl) << c.mode.value_or("-");
    }
    // The test CA is not among the system's roots.
    auto verify = db_open_session(state, open_request(server, "tls", std::nullopt, "verify-full"));
    ASSERT_FALSE(verify);
    EXPECT_TRUE(verify.error().text().starts_with("Bağlantı hatası: ")) << verify.error().text();
    EXPECT_TRUE(verify.error().text().ends_with(" — sunucu sertifikası doğrulanamadı ya da TLS desteklenmiyor. Bağlantı "
                                                "ayarındaki SSL modundan \"require (doğrulamasız)\" ya da \"kapalı\" "
                                                "seçebilirsiniz."))
        << verify.error().text();
    // The failed open left the earlier session of the id in place.
    EXPECT_TRUE(db_run_query(state, "tls", "SELECT 1"));

    DbState trusting(DbState::Options{PoolOptions{}, server.ca});
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto req = open_request(server, "v", std::nullopt, "verify_full");
        req.host = host;
        EXPECT_TRUE(db_open_session(trusting, req)) << host;
    }

    auto bad = open_request(server, "tls", std::nullopt, "verify-full");
    bad.password.emplace("wrong");
    auto wrong = db_open_session(state, bad);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().text().starts_with("Bağlantı hatası: ")) << wrong.error().text();
    EXPECT_TRUE(wrong.error().text().ends_with("seçebilirsiniz.")) << "the certificate check fails first";
    bad.ssl_mode = "require";
    const std::string auth = db_open_session(state, bad).error().text();
    EXPECT_TRUE(auth.starts_with("Bağlantı hatası: ") && auth.find("password") != std::string::npos) << auth;
    EXPECT_TRUE(db_run_query(state, "tls", "SELECT 1"));
    auto ms = open_request(server, "tls", "mssql");
    EXPECT_EQ(db_open_session(state, ms).error().text(), "SQL Server henüz desteklenmiyor (yakında)");
    auto dbname = open_request(server, "x", std::nullopt, "require");
    dbname.database = "host=192.0.2.1 dbname=postgres";  // a name, never a connection string
    EXPECT_TRUE(db_open_session(state, dbname).error().text().find("does not exist") != std::string::npos);
    db_close_session(state, "tls");
    db_close_session(state, "tls");
    EXPECT_EQ(db_run_query(state, "tls", "SELECT 1").error().text(), "Veritabanı oturumu bulunamadı");
}

TEST_F(PgTest, ReadOnlySessionRefusesWrites) {
    auto req = open_request(server, "ro", std::nullopt, "require");
    req.read_only = true;
    ASSERT_TRUE(db_open_session(state, req));
    EXPECT_TRUE(db_run_query(state, "ro", "SELECT 1"));
    const std::string err = db_run_query(state, "ro", "CREATE TABLE t_pg.w (a int)").error().text();
    EXPECT_TRUE(err.starts_with("error returned from database: ") && err.find("read-only") != std::string::npos) << err;
    db_close_session(state, "ro");
}

TEST_F(PgTest, ClosingASessionLeavesOthersRunning) {
    // A session-level advisory lock held on the one connection of "locker" keeps the statement of
    // "slow" running until the test lets it go.
    ASSERT_TRUE(db_open_session(state, open_request(server, "locker", std::nullopt, "require")));
    ASSERT_TRUE(db_run_query(state, "locker", "SELECT pg_advisory_lock(4242)"));
    ASSERT_TRUE(db_open_session(state, open_request(server, "slow", std::nullopt, "require")));
    std::atomic<bool> query_done{false};
    auto slow = std::async(std::launch::async, [&] {
        auto r = db_run_query(state, "slow", "SELECT pg_advisory_lock(4242) IS NULL AS waited");
        query_done = true;
        return r;
    });
    for (;;) {
        auto r = db_run_query(state, "pg", "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
        ASSERT_TRUE(r);
        if (r->rows.at(0)["n"] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto closer = std::async(std::launch::async, [&] {
        db_close_session(state, "slow");
        // The statement's thread sets its flag just after the statement hands its result back, which
        // can be a moment after the close saw the statement end: give it that moment, with a bound.
        for (int i = 0; i < 1000 && !query_done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return query_done.load();
    });
    while (db_session_get(state, "slow")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Other sessions open, run and close as before.
    EXPECT_TRUE(db_run_query(state, "pg", "SELECT 1"));
    EXPECT_TRUE(db_open_session(state, open_request(server, "other", std::nullopt, "require")));
    db_close_session(state, "other");
    EXPECT_EQ(db_run_query(state, "slow", "SELECT 1").error().text(), "Veritabanı oturumu bulunamadı");
    // The close cancelled the statement rather than waiting for the lock.
    auto r = slow.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "error returned from database: canceling statement due to user request");
    EXPECT_TRUE(closer.get()) << "the close returned before its statement ended";
    ASSERT_TRUE(db_run_query(state, "locker", "SELECT pg_advisory_unlock(4242)"));
    db_close_session(state, "locker");
}

// A server reached through its socket folder, named as the host: its refusal arrives, statements run,
// and a close cancels one that runs (the cancel request goes the same way).
TEST_F(PgTest, ASocketFolderAsTheHostServesStatementsAndCancels) {
    const auto folder = test::dbenv::env("VELORN_PG_SOCKETS");
    if (!folder) GTEST_SKIP() << "the server's socket folder is not known (VELORN_PG_SOCKETS unset)";
    auto req = open_request(server, "local", std::nullopt);
    req.host = *folder;
    // What the server says as it closes the connection arrives.
    auto nope = req;
    nope.database = "velorn_no_such_database";
    auto refused = db_open_session(state, nope);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("\"velorn_no_such_database\" does not exist"), std::string::npos)
        << refused.error().text();
    // It names the server's socket, not the relay's.
    EXPECT_NE(refused.error().text().find("socket \"" + *folder + "/.s.PGSQL."), std::string::npos)
        << refused.error().text();
    EXPECT_EQ(refused.error().text().find("velorn-pg-"), std::string::npos) << refused.error().text();
    auto opened = db_open_session(state, req);
    ASSERT_TRUE(opened) << opened.error().text();
    auto r = db_run_query(state, "local", "SELECT 6 * 7 AS n");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(write_query_result(std::move(*r)).dump(), R"({"columns":["n"],"rows":[{"n":42}],"affected":null,"total":null})");
    auto big = db_run_query(state, "local", "SELECT repeat('x', 10485760) AS big FROM generate_series(1, 4)");
    ASSERT_TRUE(big) << big.error().text();
    ASSERT_EQ(big->rows.size(), 4u);
    for (const auto& row : big->rows) EXPECT_EQ(row["big"].get<std::string>().size(), 10485760u);

    // Named after this process, so that no other run's statement is taken for it.
    const std::string sleep = "SELECT pg_sleep(600) AS w" + std::to_string(::getpid());
    auto slow = std::async(std::launch::async, [&] { return db_run_query(state, "local", sleep); });
    for (;;) {
        auto n = db_run_query(state, "pg",
                              "SELECT count(*) AS n FROM pg_stat_activity WHERE strpos(query, '" + sleep +
                                  "') > 0 AND pid <> pg_backend_pid()");
        ASSERT_TRUE(n);
        if (n->rows.at(0)["n"] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    db_close_session(state, "local");
    auto ended = slow.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "error returned from database: canceling statement due to user request");
}

// An empty host is libpq's default socket folder: here PGHOST, naming the server's.
TEST_F(PgTest, AnEmptyHostReachesTheDefaultSocketFolder) {
    const auto folder = test::dbenv::env("VELORN_PG_SOCKETS");
    if (!folder) GTEST_SKIP() << "the server's socket folder is not known (VELORN_PG_SOCKETS unset)";
    const auto saved = test::dbenv::env("PGHOST");
    ::setenv("PGHOST", folder->c_str(), 1);
    auto req = open_request(server, "local", std::nullopt);
    req.host = "";
    auto opened = db_open_session(state, req);
    Result<QueryResult> r = opened ? db_run_query(state, "local", "SELECT 6 * 7 AS n") : fail(opened.error());
    db_close_session(state, "local");
    if (saved) ::setenv("PGHOST", saved->c_str(), 1);
    else ::unsetenv("PGHOST");
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(write_query_result(std::move(*r)).dump(), R"({"columns":["n"],"rows":[{"n":42}],"affected":null,"total":null})");
}

TEST_F(PgTest, ReplacingASessionLetsItsRunningStatementFinish) {
    ASSERT_TRUE(db_open_session(state, open_request(server, "locker", std::nullopt, "require")));
    ASSERT_TRUE(db_run_query(state, "locker", "SELECT pg_advisory_lock(4343)"));
    ASSERT_TRUE(db_open_session(state, open_request(server, "swap", std::nullopt, "require")));
    auto running = std::async(std::launch::async, [&] {
        return db_run_query(state, "swap", "SELECT pg_advisory_lock(4343) IS NULL AS waited");
    });
    for (;;) {
        auto r = db_run_query(state, "pg", "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
        ASSERT_TRUE(r);
        if (r->rows.at(0)["n"] == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(db_open_session(state, open_request(server, "swap", std::nullopt, "disable")));
    auto fresh = db_run_query(state, "swap", "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->rows.at(0)["ssl"], false) << "lookups get the new session";
    ASSERT_TRUE(db_run_query(state, "locker", "SELECT pg_advisory_unlock(4343)"));
    auto old = running.get();
    ASSERT_TRUE(old) << old.error().text();
    EXPECT_EQ(old->rows.at(0)["waited"], false);
    db_close_session(state, "swap");
    db_close_session(state, "locker");
}

// Each statement on a table this wide gets a description of about 130 kB and no rows: a thousand
// of them on one connection take far more than a server may keep as its parameters.
TEST_F(PgTest, ManyStatementsWithoutRowsPassOnOneConnection) {
    std::string create = "CREATE TABLE t_pg.wide (";
    for (int c = 0; c < 1600; ++c)
        create += (c ? ", c" : "c") + std::to_string(10000 + c) + std::string(57, 'x') + " int";
    ASSERT_TRUE(db_run_script(state, "pg", create + ")"));
    std::string script;
    for (int i = 0; i < 1000; ++i) script += "SELECT * FROM t_pg.wide WHERE false; ";
    auto ran = db_run_script(state, "pg", script);
    ASSERT_TRUE(ran) << ran.error().text();
    for (int i = 0; i < 1000; ++i) {
        auto r = db_run_query(state, "pg", "SELECT * FROM t_pg.wide WHERE false");
        ASSERT_TRUE(r) << i << ": " << r.error().text();
    }
    EXPECT_EQ(query_json("SELECT 1 AS a"), R"({"columns":["a"],"rows":[{"a":1}],"affected":null,"total":null})");
}

TEST_F(PgTest, NotificationsOfAChannelItListensOnAreNotKept) {
    if (!test::PeakMemory().usable()) GTEST_SKIP() << "the kernel does not reset the peak of resident memory";
    ASSERT_TRUE(db_run_script(state, "pg", "LISTEN t_pg_flood"));
    ASSERT_TRUE(db_open_session(state, open_request(server, "notifier", std::nullopt)));
    // About 140 MB of notifications, each payload its own (equal ones would be merged), wait for the
    // listening connection, which reads them before the answer of its next statement.
    ASSERT_TRUE(db_run_script(state, "notifier", "SELECT pg_notify('t_pg_flood', i::text || repeat('x', 7000)) "
                                                 "FROM generate_series(1, 20000) i"));
    db_close_session(state, "notifier");
    const test::PeakMemory peak;
    EXPECT_EQ(query_json("SELECT 1 AS a"), R"({"columns":["a"],"rows":[{"a":1}],"affected":null,"total":null})");
    EXPECT_LT(peak.growth(), 24u << 20);
    EXPECT_TRUE(db_run_script(state, "pg", "UNLISTEN t_pg_flood"));
}

}  // namespace pg_test
}  // namespace velorn::core::db
