// Behaviour both SQL servers must show alike: closing a session stops the statement it runs.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/src/db/db_ops.hpp"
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
};

std::vector<Kind> kinds() {
    return {
        {"postgresql", test::dbenv::pg_server(), "postgresql", "SELECT pg_sleep(20) AS s",
         "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%pg_sleep(20) AS s%' "
         "AND pid <> pg_backend_pid()",
         "canceling statement due to user request"},
        {"mariadb", test::dbenv::mysql_server(), "mariadb", "SELECT SLEEP(20) AS s",
         "SELECT count(*) AS n FROM information_schema.processlist WHERE info = 'SELECT SLEEP(20) AS s'",
         "interrupted"},
    };
}

TEST(BothServers, ClosingASessionCancelsItsRunningStatement) {
    bool ran = false;
    for (const auto& k : kinds()) {
        if (!k.server) continue;
        ran = true;
        DbState state;
        ASSERT_TRUE(db_open_session(state, test::dbenv::open_request(*k.server, "busy", k.db_type))) << k.name;
        ASSERT_TRUE(db_open_session(state, test::dbenv::open_request(*k.server, "watch", k.db_type))) << k.name;
        auto sleeping = std::async(std::launch::async, [&] { return db_run_query(state, "busy", k.sleep); });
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
        db_close_session(state, "busy");
        // The close has waited for the statement's connection: the statement is over, cut short.
        ASSERT_EQ(sleeping.wait_for(60s), std::future_status::ready) << k.name;
        auto r = sleeping.get();
        if (r) {
            // SLEEP() that a KILL QUERY interrupts answers 1 instead of 0.
            EXPECT_EQ(r->rows.at(0)["s"], 1) << k.name;
        } else {
            EXPECT_NE(r.error().text().find(k.cut), std::string::npos) << k.name << ": " << r.error().text();
        }
        EXPECT_FALSE(db_run_query(state, "busy", "SELECT 1")) << k.name;
        db_close_session(state, "watch");
    }
    if (!ran) GTEST_SKIP() << "no SQL server: run scripts/servers/postgres or mariadb";
}

}  // namespace both_servers_test
}  // namespace velorn::core::db
