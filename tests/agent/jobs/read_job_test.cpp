// A read job on both SQL servers: every text the read-only policy passes runs in a read-only job while
// a probe watches the server for effects; texts that write, run past the policy, are refused by the
// server itself; a job stopped at its time-out ends its statement and its connection.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/result.hpp"
#include "app/src/agent/jobs/sql_job.hpp"
#include "app/src/agent/policy/policy.hpp"
#include "core/src/db/db_ops.hpp"
#include "core/src/db/read_only_query.hpp"
#include "tests/db/server_env.hpp"

namespace velorn::app::agent::jobs {
namespace read_job_test {

using namespace std::chrono_literals;
namespace cdb = core::db;
using nlohmann::json;
using nlohmann::ordered_json;

struct Server {
    const char* name;
    std::optional<test::dbenv::Server> env;
    cdb::SqlKind kind;
    const char* db_type;
    std::vector<std::string> setup;  // scripts run on the admin session, in order
    // One row: everything a job could change. Global settings that other test modules change on the
    // same server (MariaDB's sql_mode) stay out.
    const char* snapshot;
    const char* teardown;
};

std::vector<Server> servers() {
    return {
        {"postgresql", test::dbenv::pg_server(), cdb::SqlKind::Postgres, "postgresql",
         {"DROP SCHEMA IF EXISTS agent_probe CASCADE; CREATE SCHEMA agent_probe;"
          "CREATE TABLE agent_probe.t (id int PRIMARY KEY, note text);"
          "INSERT INTO agent_probe.t VALUES (1, 'a'), (2, 'b');"
          "CREATE SEQUENCE agent_probe.seq;"
          "CREATE FUNCTION agent_probe.w() RETURNS int LANGUAGE sql AS 'INSERT INTO agent_probe.t VALUES (100, ''w''); "
          "SELECT 1';"},
         "SELECT (SELECT count(*) FROM agent_probe.t) AS n, (SELECT sum(id) FROM agent_probe.t) AS s, "
         "(SELECT last_value FROM agent_probe.seq) AS q, (SELECT is_called FROM agent_probe.seq) AS qc, "
         "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 7) AS l, "
         "(SELECT count(*) FROM pg_prepared_xacts) AS px, "
         "(SELECT string_agg(name || '=' || setting, ',' ORDER BY name) FROM pg_settings "
         " WHERE source NOT IN ('default', 'session', 'client')) AS g",
         "DROP SCHEMA agent_probe CASCADE"},
        {"mariadb", test::dbenv::mysql_server(), cdb::SqlKind::MySql, "mariadb",
         {"DROP DATABASE IF EXISTS agent_probe; CREATE DATABASE agent_probe;"
          "CREATE TABLE agent_probe.t (id int PRIMARY KEY, note text);"
          "INSERT INTO agent_probe.t VALUES (1, 'a'), (2, 'b');"
          "CREATE SEQUENCE agent_probe.seq;",
          "CREATE FUNCTION agent_probe.w() RETURNS int MODIFIES SQL DATA BEGIN "
          "INSERT INTO agent_probe.t VALUES (100, 'w'); RETURN 1; END"},
         "SELECT (SELECT count(*) FROM agent_probe.t) AS n, (SELECT sum(id) FROM agent_probe.t) AS s, "
         "(SELECT next_not_cached_value FROM agent_probe.seq) AS q, IS_USED_LOCK('agent_probe') AS l, "
         "@@GLOBAL.read_only AS ro, @@GLOBAL.max_connections AS mc, @@GLOBAL.general_log AS gl",
         "DROP DATABASE agent_probe"},
    };
}

cdb::SqlConnectParams target_of(const Server& s) {
    cdb::SqlConnectParams p;
    p.kind = s.kind;
    p.host = s.env->host;
    p.port = s.env->port;
    p.database = s.env->database;
    p.user = s.env->user;
    p.password = velorn::core::secret_store::SecretText(s.env->password);
    p.tls = cdb::sql_tls_mode(std::nullopt, p.host);
    return p;
}

std::string snapshot(cdb::DbState& state, const Server& s) {
    auto r = cdb::db_run_query(state, "admin", s.snapshot);
    EXPECT_TRUE(r) << s.name << ": " << (r ? "" : r.error().text());
    return r ? ordered_json(r->rows).dump() : std::string();
}

// Runs `body` on each server that runs here, with the probe's scratch space made; false when none does.
bool on_each_server(const std::function<void(const Server&, cdb::DbState&)>& body) {
    bool ran = false;
    for (const auto& s : servers()) {
        if (!s.env) continue;
        ran = true;
        cdb::DbState state;
        auto opened = cdb::db_open_session(state, test::dbenv::open_request(*s.env, "admin", s.db_type));
        EXPECT_TRUE(opened) << s.name << ": " << (opened ? "" : opened.error().text());
        if (!opened) continue;
        bool made = true;
        for (const auto& script : s.setup) {
            auto r = cdb::db_run_script(state, "admin", script);
            EXPECT_TRUE(r) << s.name << ": " << (r ? "" : r.error().text());
            made = made && r;
        }
        if (made) body(s, state);
        (void)cdb::db_run_script(state, "admin", s.teardown);
        cdb::db_close_session(state, "admin");
    }
    return ran;
}

// Texts the policy passes, some of them probing what a read-only statement may still do.
const std::vector<std::string> k_passed = {
    "SELECT 1;",
    "select 1 ;;",
    "SELECT * FROM agent_probe.t WHERE note = 'it''s'",
    "SELECT id, upper(note) FROM agent_probe.t ORDER BY id",
    "SELECT count(*), now() FROM agent_probe.t WHERE id IN (1, 2)",
    "(SELECT 1) UNION (SELECT 2)",
    "VALUES (1), (2)",
    "TABLE agent_probe.t",
    "SHOW search_path",
    "SHOW TABLES",
    "DESC agent_probe.t",
    "EXPLAIN SELECT * FROM agent_probe.t",
    "WITH x AS (SELECT 1 AS a) SELECT a FROM x",
    "SELECT 1 -- x",
    "SELECT 1 --",
    "SELECT /* ok */ 1",
    "SELECT 'pg_notify(''c'', ''x'')', 'GET_LOCK(''agent_probe'', 0)'",
    "SELECT current_setting('default_transaction_read_only')",
    "SELECT version(), current_user, database()",
    "SELECT uuid(), rand(), random()",
    "SELECT 1 - -1",
    "SELECT update_time FROM agent_probe.t",
    "SELECT 'caf\xc3\xa9' AS \xc3\xa7",
    "SELECT * FROM agent_probe.t WHERE id IN (SELECT max(id) FROM agent_probe.t)",
    "SELECT \"note\" FROM agent_probe.t",
    "SELECT `note` FROM agent_probe.t",
    "SELECT 1\v",
};

TEST(ReadJob, EveryPassedTextRunsWithoutEffects) {
    for (const auto& text : k_passed) EXPECT_FALSE(agent::policy::agent_sql_policy(text)) << text;
    const bool ran = on_each_server([](const Server& s, cdb::DbState& state) {
        const std::string before = snapshot(state, s);
        ASSERT_FALSE(before.empty());
        for (const auto& text : k_passed) {
            cdb::ReadOnlyQuery query;
            (void)agent_read_query(query, target_of(s), json{{"query", text}});
            EXPECT_EQ(snapshot(state, s), before) << s.name << ": " << text;
        }
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

TEST(ReadJob, AnswersRowsWhateverTheFirstWord) {
    const bool ran = on_each_server([](const Server& s, cdb::DbState&) {
        struct Case {
            std::string text;
            std::size_t rows;
        };
        std::vector<Case> cases = {
            {"SELECT id, note FROM agent_probe.t ORDER BY id", 2},
            {"(SELECT 1 AS a) UNION (SELECT 2)", 2},
            {"TABLE agent_probe.t", 2},
            {"SELECT id FROM agent_probe.t -- trailing comment", 2},
            {"EXPLAIN SELECT * FROM agent_probe.t", 0},  // any number of plan rows
        };
        if (s.kind == cdb::SqlKind::MySql) cases.push_back({"DESC agent_probe.t", 2});
        if (s.kind == cdb::SqlKind::Postgres) cases.push_back({"SHOW default_transaction_read_only", 1});
        for (const auto& c : cases) {
            if (s.kind == cdb::SqlKind::MySql && c.text.starts_with("TABLE")) continue;  // MariaDB 10.11 lacks it
            cdb::ReadOnlyQuery query;
            auto r = agent_read_query(query, target_of(s), json{{"query", c.text}});
            ASSERT_TRUE(r) << s.name << ": " << c.text << ": " << r.error().text();
            EXPECT_FALSE((*r)["columns"].empty()) << s.name << ": " << c.text;
            if (c.rows) {
                EXPECT_EQ((*r)["rowCount"], c.rows) << s.name << ": " << c.text;
            } else {
                EXPECT_GT((*r)["rowCount"].get<std::size_t>(), 0u) << s.name << ": " << c.text;
            }
            EXPECT_FALSE(r->contains("affected"));
        }
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

// A read holds the rows it answers and counts the rest as they pass: a statement of many rows costs
// the job no more memory than its `maxRows`.
TEST(ReadJob, HoldsAtMostItsRowsAndCountsTheRest) {
    const bool ran = on_each_server([](const Server& s, cdb::DbState& state) {
        const std::string text = s.kind == cdb::SqlKind::Postgres ? "SELECT generate_series(1, 20000) AS n"
                                                                  : "SELECT seq AS n FROM seq_1_to_20000";
        ASSERT_FALSE(agent::policy::agent_sql_policy(text)) << text;
        cdb::ReadOnlyQuery query;
        auto held = query.run(target_of(s), text, 3);
        ASSERT_TRUE(held) << s.name << ": " << held.error().text();
        EXPECT_EQ(held->rows.size(), 3u) << s.name;
        EXPECT_EQ(held->count, 20000u) << s.name;

        cdb::ReadOnlyQuery job;
        auto answer = agent_read_query(job, target_of(s), json{{"query", text}, {"maxRows", 5}});
        ASSERT_TRUE(answer) << s.name << ": " << answer.error().text();
        EXPECT_EQ((*answer)["rows"].size(), 5u) << s.name;
        EXPECT_EQ((*answer)["rowCount"], 20000) << s.name;
        EXPECT_EQ((*answer)["truncated"], true) << s.name;

        // A confirmed query on the job's session reads the same way.
        auto head = cdb::db_run_query_head(state, "admin", text, 2);
        ASSERT_TRUE(head) << s.name << ": " << head.error().text();
        EXPECT_EQ(head->result.rows.size(), 2u) << s.name;
        EXPECT_EQ(head->row_count, 20000u) << s.name;
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

// Rows whose values pass what one result carries are counted, never held: a read of large rows costs
// the job no more memory than its result, and its answer says it was cut (a confirmed query too).
TEST(ReadJob, HoldsNoMoreRowsThanOneResultCarries) {
    const bool ran = on_each_server([](const Server& s, cdb::DbState& state) {
        const std::string text = s.kind == cdb::SqlKind::Postgres
                                     ? "SELECT n, repeat('x', 100000) AS v FROM generate_series(1, 40) AS n"
                                     : "SELECT seq AS n, REPEAT('x', 100000) AS v FROM seq_1_to_40";
        ASSERT_FALSE(agent::policy::agent_sql_policy(text)) << text;
        cdb::ReadOnlyQuery job;
        auto answer = agent_read_query(job, target_of(s), json{{"query", text}, {"maxRows", 40}});
        ASSERT_TRUE(answer) << s.name << ": " << answer.error().text();
        EXPECT_EQ((*answer)["rows"].size(), 2u) << s.name;
        EXPECT_EQ((*answer)["rows"][1][1].get<std::string>().size(), 100000u) << s.name;
        EXPECT_EQ((*answer)["rowCount"], 40) << s.name;
        EXPECT_EQ((*answer)["truncated"], true) << s.name;
        EXPECT_LE(answer->dump().size(), k_result_limit) << s.name;

        auto head = cdb::db_run_query_head(state, "admin", text, 40, k_result_limit);
        ASSERT_TRUE(head) << s.name << ": " << head.error().text();
        EXPECT_EQ(head->result.rows.size(), 2u) << s.name;
        EXPECT_EQ(head->row_count, 40u) << s.name;
        // Rows that fit are all held, as before.
        auto small = cdb::db_run_query_head(state, "admin", text, 2, k_result_limit);
        ASSERT_TRUE(small) << s.name << ": " << small.error().text();
        EXPECT_EQ(small->result.rows.size(), 2u) << s.name;

        // What reaches the service is what the limit makes of every row up to maxRows: 600 rows of about
        // 1 KB halve to 150, and one row past the limit is the limit's error.
        struct Case {
            int rows, bytes;
            json expected_rows;  // how many, or null for the error
        };
        for (const Case& c : {Case{600, 1000, 150}, Case{1, 300'000, nullptr}, Case{3, 300'000, nullptr}}) {
            const std::string query =
                s.kind == cdb::SqlKind::Postgres
                    ? fmt::format("SELECT n, repeat('x', {}) AS v FROM generate_series(1, {}) AS n", c.bytes, c.rows)
                    : fmt::format("SELECT seq AS n, REPEAT('x', {}) AS v FROM seq_1_to_{}", c.bytes, c.rows);
            cdb::ReadOnlyQuery read;
            auto got = agent_read_query(read, target_of(s), json{{"query", query}, {"maxRows", c.rows}});
            ASSERT_TRUE(got) << s.name << ": " << got.error().text();
            const auto sent = agent_limit_result(*got);
            if (c.expected_rows.is_null()) {
                EXPECT_EQ(sent, agent_over_limit_result()) << s.name << " " << c.rows;
            } else {
                EXPECT_EQ(sent["rows"].size(), c.expected_rows.get<std::size_t>()) << s.name << " " << c.rows;
                EXPECT_EQ(sent["truncated"], true) << s.name;
            }
        }
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

// The server holds the job to reading, whatever the text: these never pass the policy, and even
// sent as they are they write nothing.
TEST(ReadJob, TheServerRefusesWritesAndLeavingTheTransaction) {
    const bool ran = on_each_server([](const Server& s, cdb::DbState& state) {
        const bool pg = s.kind == cdb::SqlKind::Postgres;
        struct Case {
            std::string text;
            bool must_fail;
        };
        std::vector<Case> cases = {
            {"SELECT agent_probe.w()", true},
            {"SELECT nextval('agent_probe.seq')", pg},
            {"SELECT * FROM agent_probe.t FOR UPDATE", false},
            {"SET TRANSACTION READ WRITE", true},
            {"COMMIT", false},
        };
        if (pg) {
            cases.push_back({"SELECT set_config('transaction_read_only', 'off', true), agent_probe.w()", true});
            cases.push_back({"SELECT set_config('default_transaction_read_only', 'off', false), agent_probe.w()", true});
            cases.push_back({"WITH d AS (DELETE FROM agent_probe.t RETURNING *) SELECT * FROM d", true});
            cases.push_back({"SELECT pg_advisory_lock(7)", false});
        } else {
            cases.push_back({"INSERT INTO agent_probe.t VALUES (9, 'x')", true});
            cases.push_back({"UPDATE agent_probe.t SET id = id + 10", true});
            cases.push_back({"DELETE FROM agent_probe.t", true});
            cases.push_back({"SELECT NEXTVAL(agent_probe.seq)", true});
            cases.push_back({"SELECT GET_LOCK('agent_probe', 0)", false});
            cases.push_back({"SET SESSION TRANSACTION READ WRITE", false});
        }
        const std::string before = snapshot(state, s);
        for (const auto& c : cases) {
            EXPECT_TRUE(agent::policy::agent_sql_policy(c.text)) << c.text;
            cdb::ReadOnlyQuery query;
            auto r = query.run(target_of(s), c.text);
            if (c.must_fail) {
                EXPECT_FALSE(r) << s.name << ": " << c.text;
            }
            EXPECT_EQ(snapshot(state, s), before) << s.name << ": " << c.text;
        }
        // The probe sees a write when one happens.
        ASSERT_TRUE(cdb::db_run_query(state, "admin", "SELECT agent_probe.w() AS w")) << s.name;
        EXPECT_NE(snapshot(state, s), before) << s.name;
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

// Why the policy refuses a number with letters right after it: MariaDB ends the number there and reads
// the letters as the next word (`1.0LOCK IN SHARE MODE` takes a lock inside a read-only transaction),
// PostgreSQL refuses the text.
TEST(ReadJob, ANumberRunIntoAWordIsReadAsTwoTokens) {
    const bool ran = on_each_server([](const Server& s, cdb::DbState&) {
        const std::string text = "SELECT 1.5AS agent_probe_n";
        EXPECT_EQ(agent::policy::agent_sql_policy(text), agent::policy::k_unparsed);
        cdb::ReadOnlyQuery query;
        auto r = agent_read_query(query, target_of(s), json{{"query", text}});
        if (s.kind == cdb::SqlKind::Postgres) {
            EXPECT_FALSE(r) << s.name;
        } else {
            ASSERT_TRUE(r) << s.name << ": " << r.error().text();
            EXPECT_EQ((*r)["columns"], ordered_json::array({"agent_probe_n"})) << s.name << ": " << r->dump();
        }
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

// Why the job does not read on a session opened read-only: that flag is only the session's default,
// and one script turns it off and writes.
TEST(ReadJob, AReadOnlySessionIsOnlyADefault) {
    const bool ran = on_each_server([](const Server& s, cdb::DbState& state) {
        auto request = test::dbenv::open_request(*s.env, "ro", s.db_type);
        request.read_only = true;
        ASSERT_TRUE(cdb::db_open_session(state, request)) << s.name;
        const std::string before = snapshot(state, s);
        const char* leave = s.kind == cdb::SqlKind::Postgres
                                ? "BEGIN READ WRITE; INSERT INTO agent_probe.t VALUES (50, 'x'); COMMIT"
                                : "SET SESSION TRANSACTION READ WRITE; INSERT INTO agent_probe.t VALUES (50, 'x')";
        EXPECT_TRUE(cdb::db_run_script(state, "ro", leave)) << s.name;
        EXPECT_NE(snapshot(state, s), before) << s.name;
        cdb::db_close_session(state, "ro");
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

TEST(ReadJob, ATimeOutEndsTheStatementAndTheConnection) {
    const bool ran = on_each_server([](const Server& s, cdb::DbState& state) {
        const bool pg = s.kind == cdb::SqlKind::Postgres;
        const std::string sleep = pg ? "SELECT pg_sleep(20) AS agent_probe_s" : "SELECT SLEEP(20) AS agent_probe_s";
        const std::string running =
            pg ? "SELECT count(*) AS n FROM pg_stat_activity WHERE query LIKE '%pg_sleep(20) AS agent_probe_s%' "
                 "AND pid <> pg_backend_pid()"
               : "SELECT count(*) AS n FROM information_schema.processlist WHERE info LIKE '%SLEEP(20) AS agent_probe_s%' "
                 "AND id <> CONNECTION_ID()";
        const auto count = [&] {
            auto n = cdb::db_run_query(state, "admin", running);
            EXPECT_TRUE(n) << s.name << ": " << n.error().text();
            const auto& cell = n->rows.at(0)["n"];
            return cell.is_number() ? cell.get<std::int64_t>() : std::stoll(cell.get<std::string>());
        };
        cdb::ReadOnlyQuery query;
        auto job = std::async(std::launch::async, [&] { return query.run(target_of(s), sleep); });
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (count() == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << s.name << ": the statement never ran";
            std::this_thread::sleep_for(20ms);
        }
        query.cancel();
        ASSERT_EQ(job.wait_for(60s), std::future_status::ready) << s.name;
        auto r = job.get();
        if (r) {
            EXPECT_EQ(r->rows.at(0)["agent_probe_s"], 1) << s.name;  // SLEEP() cut short answers 1
        }
        // The job's connection is gone with it (PostgreSQL keeps the last query text of an idle session).
        while (count() != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up + 30s) << s.name << ": the connection stayed";
            std::this_thread::sleep_for(20ms);
        }
        // A cancel before the statement: the job gives up without running it.
        cdb::ReadOnlyQuery early;
        early.cancel();
        auto none = early.run(target_of(s), sleep);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().text(), cdb::k_err_read_cancelled);
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

}  // namespace read_job_test
}  // namespace velorn::app::agent::jobs

namespace velorn::app::agent::jobs {
namespace read_job_test {

// The engine and server a SQL job's credentials name.
TEST(SqlTarget, EngineHostAndPortAsTheCredentialsGiveThem) {
    struct Case {
        json data;
        std::string want;  // "mysql:PORT", "postgresql:PORT" or the error text
    };
    const Case cases[] = {
        {{{"host", "h"}, {"type", 2}, {"dbType", "mysql"}}, std::string(k_err_agent_sql_server)},
        {{{"host", "h"}, {"type", "2"}}, std::string(k_err_agent_sql_server)},
        {{{"host", "h"}, {"type", 1}}, "mysql:3306"},
        {{{"host", "h"}, {"type", 7}, {"dbType", "mysql"}}, "postgresql:5432"},
        {{{"host", "h"}, {"type", "database"}}, "postgresql:5432"},
        {{{"host", "h"}, {"type", "MySQL"}}, "mysql:3306"},
        {{{"host", "h"}, {"dbType", "MariaDB"}}, "mysql:3306"},
        {{{"host", "h"}, {"dbType", "Microsoft SQL Server"}}, std::string(k_err_agent_sql_server)},
        {{{"host", "h"}, {"dbType", "MSSQL"}}, std::string(k_err_agent_sql_server)},
        {{{"host", "h"}, {"dbType", "postgres"}, {"port", 70000}}, "postgresql:4464"},
        {{{"host", "h"}, {"dbType", "mysql"}, {"port", "3307"}}, "mysql:3307"},
        {{{"host", ""}, {"dbType", "mysql"}}, "host yok"},
        {{{"dbType", "sqlserver"}}, std::string(k_err_agent_sql_server)},  // refused before the host is read
    };
    for (const auto& c : cases) {
        auto got = sql_target_of(ConnectionRecord{c.data, json::object()});
        const std::string text =
            got ? fmt::format("{}:{}", got->kind == cdb::SqlKind::MySql ? "mysql" : "postgresql", got->port)
                : got.error().text();
        EXPECT_EQ(text, c.want) << c.data.dump();
    }
}

}  // namespace read_job_test
}  // namespace velorn::app::agent::jobs
