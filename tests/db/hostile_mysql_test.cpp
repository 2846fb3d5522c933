// A hostile MariaDB server that never answers a statement and holds a cancel's connection open without
// a word cannot hold a pool's close past the cancel's deadline; one that answers with a row too large to
// hold fails the statement.

#include <gtest/gtest.h>

#include <future>

#include "core/src/db/db_ops.hpp"
#include "core/src/db/sql_connect.hpp"
#include "core/src/db/sql_pool.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/peak_memory.hpp"

namespace velorn::core::db {
namespace hostile_mysql_test {

using namespace std::chrono_literals;

TEST(HostileMySql, ADeafCancelCannotHoldAClose) {
    auto fake = test::ChildProcess::spawn(
        {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_mariadb.py", "deaf"});
    ASSERT_TRUE(fake) << fake.error().text();
    auto first = (*fake)->read_line(20s);
    ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());
    SqlConnectParams params;
    params.kind = SqlKind::MySql;
    params.host = "127.0.0.1";
    params.port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
    params.database = "db";
    params.user = "alice";
    params.tls = SqlTlsMode::Disable;
    PoolOptions options;
    options.cancel_grace = 100ms;
    auto pool = SqlPool::create([params] { return mysql_connect(params); }, options);
    auto lease = pool->acquire();
    ASSERT_TRUE(lease) << lease.error().text();
    auto running = std::async(std::launch::async, [&lease] {
        SqlPool::Lease mine = std::move(*lease);  // given back as the statement ends
        return mine->execute("SELECT 1", {});
    });
    auto heard = (*fake)->read_line(20s);
    ASSERT_TRUE(heard && *heard == "statement") << (heard ? *heard : heard.error().text());
    // The side connection's waits (30 s each) would hold the close for half a minute and more.
    auto closing = std::async(std::launch::async, [&] { pool->close(); });
    const bool closed = closing.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(closed) << "the close still waits for the cancel";
    if (!closed) (*fake)->stop();  // ends the cancel, so that the test itself ends
    auto r = running.get();
    EXPECT_FALSE(r);
}

// A row of 100 MiB is more than one row may bring: the statement fails before it is held, and the next
// statement gets a new connection.
TEST(HostileMySql, ARowTooLargeToHoldFailsTheStatement) {
    auto fake = test::ChildProcess::spawn(
        {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_mariadb.py", "huge-row"});
    ASSERT_TRUE(fake) << fake.error().text();
    auto first = (*fake)->read_line(20s);
    ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());
    DbOpenRequest req;
    req.session_id = "fake";
    req.db_type = "mariadb";
    req.host = "127.0.0.1";
    req.port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
    req.database = "db";
    req.username = "alice";
    req.ssl_mode = "disable";
    DbState state;
    auto opened = db_open_session(state, req);
    ASSERT_TRUE(opened) << opened.error().text();
    const test::PeakMemory peak;
    auto r = db_run_query(state, "fake", "SELECT v FROM t");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("error communicating with database: ")) << r.error().text();
    if (peak.usable()) {
        EXPECT_LT(peak.growth(), 96u << 20);
    }
    auto count = db_run_query(state, "fake", "SELECT count(*) FROM t");
    EXPECT_TRUE(count) << count.error().text();
    db_close_session(state, "fake");
}

}  // namespace hostile_mysql_test
}  // namespace velorn::core::db
