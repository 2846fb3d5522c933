// Behaviour both SQL servers must show alike: integers past 2^53 keep their identity through the page
// and back into row edits, a query's answer written while its rows arrive is the whole result's
// answer, closing a session stops the statement it runs, and a script keeps none of its rows.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "core/src/db/db_ops.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/db/server_env.hpp"

namespace velorn::core::db {
namespace both_servers_test {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

struct Kind {
    const char* name;
    std::optional<test::dbenv::Server> server;
    const char* db_type;
    const char* sleep;    // a statement that runs for 20 s
    const char* running;  // counts the sessions running it
    const char* cut;      // in the error of a statement cut short
    const char* big;      // 60,000 rows of 1,000 bytes
};

std::vector<Kind> kinds() {
    return {
        {"postgresql", test::dbenv::pg_server(), "postgresql", "SELECT pg_sleep(20) AS s",
         "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%pg_sleep(20) AS s%' "
         "AND pid <> pg_backend_pid()",
         "canceling statement due to user request",
         "SELECT repeat('x', 1000) AS v FROM generate_series(1, 60000)"},
        {"mariadb", test::dbenv::mysql_server(), "mariadb", "SELECT SLEEP(20) AS s",
         "SELECT count(*) AS n FROM information_schema.processlist WHERE info = 'SELECT SLEEP(20) AS s'",
         "interrupted", "SELECT REPEAT('x', 1000) AS v FROM seq_1_to_60000"},
    };
}

// A script that makes a schema (PostgreSQL) or database (MariaDB) of the test's own afresh, and
// the statement that drops it.
std::string fresh_space(const Kind& k, const std::string& name) {
    return k.db_type == std::string("mariadb") ? "DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name + ";"
                                               : "DROP SCHEMA IF EXISTS " + name + " CASCADE; CREATE SCHEMA " + name + ";";
}
std::string drop_space(const Kind& k, const std::string& name) {
    return k.db_type == std::string("mariadb") ? "DROP DATABASE " + name : "DROP SCHEMA " + name + " CASCADE";
}

// Runs `body` with a session "s" open on each server that runs here; false when none does.
bool on_each_server(const std::function<void(const Kind&, DbState&)>& body) {
    bool ran = false;
    for (const auto& k : kinds()) {
        if (!k.server) continue;
        ran = true;
        DbState state;
        auto opened = db_open_session(state, test::dbenv::open_request(*k.server, "s", k.db_type));
        EXPECT_TRUE(opened) << k.name << ": " << (opened ? "" : opened.error().text());
        if (!opened) continue;
        body(k, state);
        db_close_session(state, "s");
    }
    return ran;
}

TEST(BothServers, IntegersPastDoublePrecisionTravelAsTextAndComeBack) {
    const bool ran = on_each_server([](const Kind& k, DbState& state) {
        ASSERT_TRUE(db_run_script(state, "s",
                                  fresh_space(k, "t_big") +
                                      "CREATE TABLE t_big.ids (id BIGINT PRIMARY KEY, v VARCHAR(10));"
                                      "INSERT INTO t_big.ids VALUES (9007199254740992, 'a'), (9007199254740993, 'b'), "
                                      "(9007199254740991, 'c'), (-9007199254740993, 'd'), (9223372036854775807, 'e')"))
            << k.name;

        auto page = db_table_rows(state, "s", "t_big", "ids", 10, 0);
        ASSERT_TRUE(page) << k.name << ": " << page.error().text();
        auto shown = json::parse(write_query_result(std::move(*page)).dump());
        std::vector<json> ids;
        for (const auto& row : shown["rows"]) ids.push_back(row["id"]);
        std::sort(ids.begin(), ids.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
        EXPECT_EQ(json(ids).dump(), R"(["-9007199254740993","9007199254740992","9007199254740993","9223372036854775807",9007199254740991])")
            << k.name;

        // An edit built from the visible row names that row and no other.
        auto updated = db_update(state, "s", "t_big", "ids", json{{"id", "9007199254740993"}}, json{{"v", "changed"}});
        ASSERT_TRUE(updated) << k.name << ": " << updated.error().text();
        EXPECT_EQ(*updated, 1u) << k.name;
        auto deleted = db_delete(state, "s", "t_big", "ids", json{{"id", "9007199254740992"}});
        ASSERT_TRUE(deleted) << k.name << ": " << deleted.error().text();
        EXPECT_EQ(*deleted, 1u) << k.name;
        auto after = db_run_query(state, "s", "SELECT id, v FROM t_big.ids WHERE id > 9007199254740991 ORDER BY id");
        ASSERT_TRUE(after) << k.name;
        EXPECT_EQ(write_query_result(std::move(*after)).dump(),
                  R"({"columns":["id","v"],"rows":[{"id":"9007199254740993","v":"changed"},{"id":"9223372036854775807","v":"e"}],"affected":null,"total":null})")
            << k.name;

        // Computed integers follow the same rule; decimals keep their own form.
        auto computed = db_run_query(state, "s", "SELECT 9007199254740993 * 1 AS big, -9007199254740991 AS small, 1.5 AS half");
        ASSERT_TRUE(computed) << k.name;
        const auto row = computed->rows.at(0);
        EXPECT_EQ(row["big"], "9007199254740993") << k.name;
        EXPECT_EQ(row["small"], -9007199254740991) << k.name;
        (void)db_run_script(state, "s", drop_space(k, "t_big"));
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

TEST(BothServers, PostgresIntegersBeyondSixtyFourBitsStayExact) {
    auto server = test::dbenv::pg_server();
    if (!server) GTEST_SKIP() << "no PostgreSQL server: run scripts/servers/postgres";
    DbState state;
    ASSERT_TRUE(db_open_session(state, test::dbenv::open_request(*server, "s", std::nullopt)));
    auto r = db_run_query(state, "s", "SELECT 123456789012345678901234567890::numeric AS n, 0.5::numeric AS f");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rows.at(0).dump(), R"({"n":"123456789012345678901234567890","f":0.5})");
    db_close_session(state, "s");
}

TEST(BothServers, QueryTextIsTheResultWrittenWhileRowsArrive) {
    const bool ran = on_each_server([](const Kind& k, DbState& state) {
        const bool my = k.db_type == std::string("mariadb");
        // Cells longer than the first read of a column, between short ones, on many rows.
        ASSERT_TRUE(db_run_script(state, "s",
                                  fresh_space(k, "t_text") +
                                      "CREATE TABLE t_text.cells (id INT PRIMARY KEY, body " + (my ? "MEDIUMTEXT" : "TEXT") +
                                      ");INSERT INTO t_text.cells VALUES (1, 'short'), (2, " +
                                      (my ? "REPEAT('ab', 60000)" : "repeat('ab', 60000)") + "), (3, 'again'), (4, " +
                                      (my ? "REPEAT('ç', 5000)" : "repeat('ç', 5000)") + "), (5, NULL)"))
            << k.name;
        std::vector<std::string> queries = {
            "SELECT id, body FROM t_text.cells ORDER BY id",
            "SELECT 1 AS a, 2 AS a",
            "SELECT id FROM t_text.cells WHERE id > 99",
            "UPDATE t_text.cells SET body = body WHERE id < 3",
            "SELECT * FROM t_text.missing",
        };
        if (!my) queries.push_back("SELECT x FROM (VALUES (1e400::numeric), (1)) v(x)");
        // Rows after the first take the short way where their text allows: every form on later rows.
        queries.push_back("SELECT 1 AS a, 2 AS a UNION ALL SELECT 3, 4 UNION ALL SELECT 5, 6");
        if (my) {
            queries.push_back("SELECT 'a' AS s, 1 AS n UNION ALL SELECT CONCAT('a', CHAR(9), '\"\\\\', CHAR(1), 'é☃'), "
                              "9007199254740993 UNION ALL SELECT NULL, -1.50");
        } else {
            queries.push_back(R"(SELECT * FROM (VALUES (1, 'plain', 1.5::float8, 2::numeric, 3::bigint),
                (2, E'a\tb\n"q"\\ \x01\x1f\x7f é ☃', 0.1::float8, 1.50::numeric, 9007199254740993::bigint),
                (0, 'x', '-0'::float8, 123456789012345678901234567890::numeric, -9007199254740993::bigint),
                (4, '', 1e300::float8, 0.000001::numeric, 9007199254740991::bigint),
                (5, NULL, 'NaN'::float8, -1.0::numeric, -9007199254740991::bigint),
                (6, 'b', 1e-320::float8, 1e-400::numeric, 0::bigint)) v(a, b, f, n, i))");
            queries.push_back(R"(SELECT * FROM (VALUES (1, '1'::json), (2, '{"k": [1, 2]}'), (3, '"\/"'), (4, ' 5'),
                (5, '-0'), (6, '1E2'), (7, '"\u001f\b"'), (8, '"\u0008"'), (9, '"\u00e9"'),
                (10, '"\u0001"')) v(a, j))");
            queries.push_back(R"(SELECT * FROM (VALUES (1, 2), (3, 4)) v("q""k", "back\slash"))");
        }
        // An answer of several pieces: about 3.3 MB of rows.
        const std::string long_answer =
            "WITH d(n) AS (SELECT 0 UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
            "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) "
            "SELECT a.n + 10 * b.n + 100 * c.n + 1000 * e.n AS i, REPEAT('x', 300) AS s FROM d a, d b, d c, d e "
            "ORDER BY i";
        queries.push_back(long_answer);
        for (const auto& sql : queries) {
            auto text = db_run_query_text(state, "s", sql);
            auto whole = db_run_query(state, "s", sql);
            ASSERT_EQ(text.has_value(), whole.has_value()) << k.name << ": " << sql;
            if (!text) {
                EXPECT_EQ(text.error().text(), whole.error().text()) << k.name << ": " << sql;
                continue;
            }
            const auto pieces = std::move(*text).take();
            std::string joined;
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                // Each cut once full, between rows: none short of a piece but the last, none empty.
                EXPECT_LE(pieces[i].size(), TextPieces::k_piece + 1024) << k.name << ": " << sql;
                if (i + 1 < pieces.size()) {
                    EXPECT_GE(pieces[i].size(), TextPieces::k_piece) << k.name << ": " << sql;
                }
                EXPECT_FALSE(pieces[i].empty()) << k.name << ": " << sql;
                joined += pieces[i];
            }
            if (sql == long_answer) {
                EXPECT_GT(pieces.size(), 2u) << k.name;
            }
            EXPECT_EQ(joined, write_query_result(std::move(*whole)).dump()) << k.name << ": " << sql;
        }
        // Pieces taken as they close, then the rest, make the same text with its rows marked: a newline
        // where they begin and at the end of each piece taken, no other. A taker that no longer wants
        // them cancels the statement, and the session answers as before after it.
        std::string sent;
        std::vector<std::size_t> piece_ends;
        auto taken = db_run_query_text(state, "s", long_answer, [&](std::string& piece) {
            sent += piece;
            piece_ends.push_back(sent.size() - 1);
            return PieceFate::Sent;
        });
        ASSERT_TRUE(taken) << k.name << ": " << taken.error().text();
        EXPECT_GT(piece_ends.size(), 1u) << k.name;
        // Each piece taken is a whole one: from a piece to a piece and a row (its mark included).
        for (std::size_t i = 0, from = 0; i < piece_ends.size(); from = piece_ends[i] + 1, ++i) {
            EXPECT_GE(piece_ends[i] + 1 - from, TextPieces::k_piece) << k.name << " piece " << i;
            EXPECT_LE(piece_ends[i] + 1 - from, TextPieces::k_piece + 1024 + 1) << k.name << " piece " << i;
        }
        for (const auto& piece : std::move(*taken).take()) sent += piece;
        auto tree = db_run_query(state, "s", long_answer);
        ASSERT_TRUE(tree) << k.name;
        const std::string tree_text = write_query_result(std::move(*tree)).dump();
        std::vector<std::size_t> marks{tree_text.find("\"rows\":[") + 8};
        marks.insert(marks.end(), piece_ends.begin(), piece_ends.end());
        std::vector<std::size_t> newlines;
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (sent[i] == '\n') newlines.push_back(i);
        EXPECT_EQ(newlines, marks) << k.name;
        std::erase(sent, '\n');
        EXPECT_TRUE(sent == tree_text) << k.name << ": " << sent.size() << " bytes unmarked against " << tree_text.size();
        auto dropped = db_run_query_text(state, "s", long_answer, [](std::string&) { return PieceFate::Unwanted; });
        ASSERT_FALSE(dropped) << k.name;
        EXPECT_EQ(dropped.error().text(), "cancelled") << k.name;
        for (int i = 0; i < 3; ++i) {
            auto after = db_run_query(state, "s", "SELECT 1 AS n");
            ASSERT_TRUE(after) << k.name << ": " << after.error().text();
            EXPECT_EQ(after->rows.at(0)["n"], 1) << k.name;
        }
        auto rows = db_run_query(state, "s", "SELECT id, body FROM t_text.cells ORDER BY id");
        ASSERT_TRUE(rows) << k.name;
        std::string ab;
        for (int i = 0; i < 60000; ++i) ab += "ab";
        EXPECT_EQ(rows->rows.at(1)["body"], ab) << k.name;
        EXPECT_EQ(rows->rows.at(2)["body"], "again") << k.name;
        EXPECT_EQ(rows->rows.at(3)["body"].get<std::string>().size(), 10000u) << k.name;
        (void)db_run_script(state, "s", drop_space(k, "t_text"));
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

TEST(BothServers, ClosingASessionCancelsItsRunningStatement) {
    const bool ran = on_each_server([](const Kind& k, DbState& state) {
        ASSERT_TRUE(db_open_session(state, test::dbenv::open_request(*k.server, "watch", k.db_type))) << k.name;
        auto sleeping = std::async(std::launch::async, [&] { return db_run_query(state, "s", k.sleep); });
        // Wait until the server runs the statement.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto n = db_run_query(state, "watch", k.running);
            ASSERT_TRUE(n) << k.name << ": " << n.error().text();
            const auto& cell = n->rows.at(0)["n"];
            if ((cell.is_number() ? cell.get<std::int64_t>() : std::stoll(cell.get<std::string>())) > 0) break;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << k.name << ": the statement never ran";
            std::this_thread::sleep_for(20ms);
        }
        db_close_session(state, "s");
        // The close has waited for the statement's connection: the statement is over, cut short.
        ASSERT_EQ(sleeping.wait_for(60s), std::future_status::ready) << k.name;
        auto r = sleeping.get();
        if (r) {
            // SLEEP() that a KILL QUERY interrupts answers 1 instead of 0.
            EXPECT_EQ(r->rows.at(0)["s"], 1) << k.name;
        } else {
            EXPECT_NE(r.error().text().find(k.cut), std::string::npos) << k.name << ": " << r.error().text();
        }
        EXPECT_FALSE(db_run_query(state, "s", "SELECT 1")) << k.name;
        db_close_session(state, "watch");
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

// The exit's close: the statement each session runs ends on its server at once, and no session is left.
TEST(BothServers, ClosingAllSessionsStopsTheStatementsOfEach) {
    const bool ran = on_each_server([](const Kind& k, DbState& state) {
        ASSERT_TRUE(db_open_session(state, test::dbenv::open_request(*k.server, "watch", k.db_type))) << k.name;
        ASSERT_TRUE(db_open_session(state, test::dbenv::open_request(*k.server, "t", k.db_type))) << k.name;
        auto first = std::async(std::launch::async, [&] { return db_run_query(state, "s", k.sleep); });
        auto second = std::async(std::launch::async, [&] { return db_run_query(state, "t", k.sleep); });
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto n = db_run_query(state, "watch", k.running);
            ASSERT_TRUE(n) << k.name << ": " << n.error().text();
            const auto& cell = n->rows.at(0)["n"];
            if ((cell.is_number() ? cell.get<std::int64_t>() : std::stoll(cell.get<std::string>())) > 1) break;
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << k.name << ": the statements never ran";
            std::this_thread::sleep_for(20ms);
        }
        const auto asked_at = std::chrono::steady_clock::now();
        db_close_all(state);
        EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 15s) << k.name << ": the close waited for the statements";
        for (auto* running : {&first, &second}) {
            ASSERT_EQ(running->wait_for(60s), std::future_status::ready) << k.name;
            auto r = running->get();
            if (r) {
                // SLEEP() that a KILL QUERY interrupts answers 1 instead of 0.
                EXPECT_EQ(r->rows.at(0)["s"], 1) << k.name;
            } else {
                EXPECT_NE(r.error().text().find(k.cut), std::string::npos) << k.name << ": " << r.error().text();
            }
        }
        for (const char* id : {"s", "t", "watch"}) EXPECT_FALSE(db_session_get(state, id)) << k.name << ": " << id;
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

// The person's stop: the statements the session runs now end on the server, whatever their shape (one
// that answers rows, one that counts rows it changed), the session stays open, and the changing one
// changed nothing.
TEST(BothServers, ACancelStopsWhatTheSessionRunsAndKeepsTheSession) {
    const bool ran = on_each_server([](const Kind& k, DbState& state) {
        ASSERT_TRUE(db_open_session(state, test::dbenv::open_request(*k.server, "watch", k.db_type))) << k.name;
        ASSERT_TRUE(db_run_script(state, "s", fresh_space(k, "t_cancel") + " CREATE TABLE t_cancel.n (v INT);"
                                              " INSERT INTO t_cancel.n VALUES (1);"))
            << k.name;
        const bool pg = k.db_type == std::string("postgresql");
        const std::string changing = pg ? "UPDATE t_cancel.n SET v = v + 1 WHERE pg_sleep(20) IS NOT NULL"
                                        : "UPDATE t_cancel.n SET v = v + 1 WHERE SLEEP(20) = 0";
        const std::string changing_running =
            pg ? "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'UPDATE t_cancel%'"
               : "SELECT count(*) AS n FROM information_schema.processlist WHERE info LIKE 'UPDATE t_cancel%'";
        const struct {
            std::string sql, running;
        } statements[] = {{k.sleep, k.running}, {changing, changing_running}};
        for (const auto& st : statements) {
            const auto began = std::chrono::steady_clock::now();
            auto running = std::async(std::launch::async, [&] { return db_run_query_text(state, "s", st.sql); });
            for (;;) {
                auto n = db_run_query(state, "watch", st.running);
                ASSERT_TRUE(n) << k.name << ": " << n.error().text();
                const auto& cell = n->rows.at(0)["n"];
                if ((cell.is_number() ? cell.get<std::int64_t>() : std::stoll(cell.get<std::string>())) > 0) break;
                ASSERT_LT(std::chrono::steady_clock::now(), began + 15s) << k.name << ": never ran: " << st.sql;
                std::this_thread::sleep_for(20ms);
            }
            const auto asked_at = std::chrono::steady_clock::now();
            auto asked = db_cancel_running(state, "s");
            ASSERT_TRUE(asked) << k.name;
            EXPECT_EQ(*asked, 1u) << k.name << ": " << st.sql;
            ASSERT_EQ(running.wait_for(60s), std::future_status::ready) << k.name;
            auto r = running.get();
            // Counted from the stop, not the start: a loaded machine may take long to start the statement.
            EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 15s) << k.name << ": ran on: " << st.sql;
            if (r) {
                // SLEEP() that a KILL QUERY interrupts answers 1 instead of 0.
                EXPECT_EQ(k.db_type, std::string("mariadb")) << st.sql;
            } else {
                EXPECT_NE(r.error().text().find(k.cut), std::string::npos) << k.name << ": " << r.error().text();
            }
        }
        auto v = db_run_query(state, "s", "SELECT v FROM t_cancel.n");
        ASSERT_TRUE(v) << k.name << ": the session closed: " << v.error().text();
        EXPECT_EQ(v->rows.at(0)["v"], 1) << k.name << ": the stopped update changed its row";
        auto none = db_cancel_running(state, "s");
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, 0u) << k.name << ": nothing runs now";
        (void)db_run_script(state, "s", drop_space(k, "t_cancel"));
        db_close_session(state, "watch");
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

TEST(BothServers, AScriptsRowsAreDroppedAsTheyCome) {
    if (!test::PeakMemory().usable()) GTEST_SKIP() << "the kernel does not reset the peak of resident memory";
    const bool ran = on_each_server([](const Kind& k, DbState& state) {
        ASSERT_TRUE(db_run_script(state, "s", fresh_space(k, "t_script")));
        const std::string big = k.big;
        struct Case {
            std::string script;
            std::optional<std::uint64_t> count;  // none: the script fails
        };
        const Case cases[] = {
            {big + "; " + big + "; " + big, 0},
            {"CREATE TABLE t_script.a (n int); " + big + "; INSERT INTO t_script.a VALUES (1), (2); " + big, 2},
            {big + "; " + big + "; SELECT n FROM t_script.missing", std::nullopt},
        };
        for (const auto& c : cases) {
            const test::PeakMemory peak;
            auto r = db_run_script(state, "s", c.script);
            // Each statement sends about 60 MB of rows.
            EXPECT_LT(peak.growth(), 24u << 20) << k.name << ": " << c.script;
            if (c.count) {
                EXPECT_EQ(r ? *r : 999u, *c.count) << k.name << ": " << (r ? "" : r.error().text());
            } else {
                ASSERT_FALSE(r) << k.name << ": " << c.script;
                EXPECT_TRUE(r.error().text().starts_with("error returned from database: ")) << r.error().text();
            }
        }
        (void)db_run_script(state, "s", drop_space(k, "t_script"));
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

TEST(BothServers, AQueryKeepsAtMostTheRowsAskedForAndCountsThemAll) {
    if (!test::PeakMemory().usable()) GTEST_SKIP() << "the kernel does not reset the peak of resident memory";
    const bool ran = on_each_server([](const Kind& k, DbState& state) {
        struct Case {
            std::string sql;
            std::size_t keep;
            std::size_t rows;  // kept
            std::uint64_t counted;
        };
        const Case cases[] = {
            {k.big, 0, 0, 60000},
            {k.big, 3, 3, 60000},
            // Not among the texts read as a query: run for its count, its rows dropped as they come.
            {std::string("(") + k.big + ")", k_keep_all_rows, 0, 0},
        };
        for (const auto& c : cases) {
            const test::PeakMemory peak;
            auto r = db_run_query_head(state, "s", c.sql, c.keep);
            ASSERT_TRUE(r) << k.name << ": " << r.error().text();
            EXPECT_EQ(r->result.rows.size(), c.rows) << k.name << ": " << c.sql;
            EXPECT_EQ(r->row_count, c.counted) << k.name << ": " << c.sql;
            EXPECT_LT(peak.growth(), 24u << 20) << k.name << ": " << c.sql << ", keep " << c.keep;
        }
    });
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

}  // namespace both_servers_test
}  // namespace velorn::core::db
