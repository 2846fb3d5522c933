// A hostile PostgreSQL server: one that ignores a table page's LIMIT fills the page up to the limit and
// no further; one that answers a statement with a replication stream fails it at once; notifications
// it floods a statement's answer with are not kept; one that ignores a cancel, or never answers it,
// cannot hold a close; a catalogue or a count of rows without end is not held.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <unistd.h>

#include "core/src/db/db_ops.hpp"
#include "core/src/db/read_only_query.hpp"
#include "core/src/db/sql_connect.hpp"
#include "core/src/db/sql_pool.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::db {
namespace hostile_pg_test {

using namespace std::chrono_literals;

// The fake server started with `args` and a session "fake" open on it.
struct FakeSession {
    std::unique_ptr<test::ChildProcess> server;
    DbState state;
};

// Starts the fake server with `args`; its port.
void start_fake(std::unique_ptr<test::ChildProcess>& server, std::vector<std::string> args, std::uint16_t& port) {
    args.insert(args.begin(), {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_postgres.py"});
    auto fake = test::ChildProcess::spawn(args);
    ASSERT_TRUE(fake) << fake.error().text();
    server = std::move(*fake);
    auto first = server->read_line(20s);
    ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());
    port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
}

// `folder`: the server listens on a socket there, named as the host, rather than on loopback TCP.
void open_fake(FakeSession& f, std::vector<std::string> args, const std::string& folder = "") {
    DbOpenRequest req;
    if (!folder.empty()) args.push_back("--folder=" + folder);
    ASSERT_NO_FATAL_FAILURE(start_fake(f.server, std::move(args), req.port));
    req.session_id = "fake";
    req.db_type = "postgresql";
    req.host = folder.empty() ? "127.0.0.1" : folder;
    req.database = "db";
    req.username = "alice";
    req.ssl_mode = "disable";
    ASSERT_TRUE(db_open_session(f.state, req));
}

TEST(HostilePg, RowsPastATablePageLimitAreNotKept) {
    FakeSession f;
    ASSERT_NO_FATAL_FAILURE(open_fake(f, {"50000"}));
    auto& state = f.state;
    for (const std::int64_t limit : {0, 1, 25}) {
        auto page = db_table_rows(state, "fake", "public", "t", limit, 0);
        ASSERT_TRUE(page) << page.error().text();
        EXPECT_EQ(page->rows.size(), static_cast<std::size_t>(limit));
    }
    db_close_session(state, "fake");
}

// The catalogue and the counts gather their rows: a server that sends more than a listing holds (here
// 200,000 rows of a kilobyte each, 200 MB, to a catalogue read, or to a count that is one row) fails the
// command once it passes that; the session goes on, on a connection that replaces the one cut off.
// The text a call failed with; none when it answered.
template <class T>
std::optional<std::string> failure_of(const Result<T>& r) {
    if (r) return std::nullopt;
    return r.error().text();
}

TEST(HostilePg, ACatalogueOrCountOfRowsPastAListingFailsAndTheSessionGoesOn) {
    constexpr int k_rows = 200'000;
    const struct {
        const char* what;
        std::function<std::optional<std::string>(DbState&)> call;
    } cases[] = {
        {"tables", [](DbState& s) { return failure_of(db_list_tables(s, "fake")); }},
        {"schemas", [](DbState& s) { return failure_of(db_list_schemas(s, "fake")); }},
        {"columns", [](DbState& s) { return failure_of(db_list_columns(s, "fake", "public", "t")); }},
        {"table page's count", [](DbState& s) { return failure_of(db_table_rows(s, "fake", "public", "t", 1, 0)); }},
        {"delete's count",
         [](DbState& s) { return failure_of(db_delete(s, "fake", "public", "t", nlohmann::json{{"id", 7}})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSession f;
        ASSERT_NO_FATAL_FAILURE(open_fake(f, {std::to_string(k_rows), "wide-rows"}));
        EXPECT_EQ(c.call(f.state), std::optional<std::string>(k_err_rows_held));
        auto next = db_run_query(f.state, "fake", "UPDATE t SET a = 1");
        ASSERT_TRUE(next) << next.error().text();
        EXPECT_EQ(next->affected, std::optional<std::uint64_t>(k_rows));
        db_close_session(f.state, "fake");
    }
}

TEST(HostilePg, AReplicationStreamInsteadOfAnAnswerFailsTheStatement) {
    FakeSession f;
    ASSERT_NO_FATAL_FAILURE(open_fake(f, {"1", "copy-both"}));
    for (const char* sql : {"SELECT * FROM t", "UPDATE t SET a = 1"}) {
        auto r = db_run_query(f.state, "fake", sql);
        ASSERT_FALSE(r) << sql;
        EXPECT_TRUE(r.error().text().starts_with("error communicating with database: ")) << sql << ": " << r.error().text();
    }
    db_close_session(f.state, "fake");
}

TEST(HostilePg, NotificationsFloodingAnAnswerAreNotKept) {
    if (!test::PeakMemory().usable()) GTEST_SKIP() << "the kernel does not reset the peak of resident memory";
    FakeSession f;
    ASSERT_NO_FATAL_FAILURE(open_fake(f, {"1", "notify"}));
    // About 100 MB of notifications come before each answer.
    for (const char* sql : {"SELECT * FROM t", "UPDATE t SET a = 1"}) {
        const test::PeakMemory peak;
        auto r = db_run_query(f.state, "fake", sql);
        EXPECT_TRUE(r) << sql << ": " << r.error().text();
        EXPECT_LT(peak.growth(), 24u << 20) << sql;
    }
    db_close_session(f.state, "fake");
}

// A row too large to hold, or a flood of server parameters (which libpq keeps until the connection
// closes) before an answer, fails the statement once 64 MiB came for one row; parameters that come
// a little before each of many rows fail it once they add up to 64 MiB. The connection is dropped and
// the next statement gets a new one. The same through a socket folder, which the kernel keeps no count
// for.
TEST(HostilePg, TooMuchBesidesRowsFailsTheStatement) {
    const std::string one_row = "the server sent more than 64 MiB for one row of the answer";
    const struct {
        const char* mode;
        const char* rows;
        std::string text;
    } cases[] = {
        {"huge-row", "1", one_row},
        {"params", "1", one_row},
        {"params-rows", "100", "the server sent more than 64 MiB besides the rows of its answers"},
    };
    for (const auto& c : cases) {
        for (const bool through_folder : {false, true}) {
            SCOPED_TRACE(std::string(c.mode) + (through_folder ? " through a socket folder" : ""));
            const test::TempDir folder;
            FakeSession f;
            ASSERT_NO_FATAL_FAILURE(open_fake(f, {c.rows, c.mode}, through_folder ? folder.path().string() : ""));
            const test::PeakMemory peak;
            auto r = db_run_query(f.state, "fake", "SELECT * FROM t");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "error communicating with database: " + c.text);
            if (peak.usable()) {
                EXPECT_LT(peak.growth(), 160u << 20);
            }
            auto count = db_run_query(f.state, "fake", "SELECT count(*) FROM t");
            EXPECT_TRUE(count) << count.error().text();
            db_close_session(f.state, "fake");
        }
    }
}

// libpq keeps every parameter a server reports: a log-in followed by 500 MB of them (and then silence)
// fails the connect once 64 MiB came, rather than filling memory until the connect's wait ends. The
// same through a socket folder.
TEST(HostilePg, ALogInFloodedWithParametersFailsTheConnect) {
    for (const bool through_folder : {false, true}) {
        SCOPED_TRACE(through_folder ? "through a socket folder" : "over TCP");
        const test::TempDir folder;
        std::unique_ptr<test::ChildProcess> server;
        SqlConnectParams params;
        std::vector<std::string> args{"1", "params-login"};
        if (through_folder) args.push_back("--folder=" + folder.path().string());
        ASSERT_NO_FATAL_FAILURE(start_fake(server, args, params.port));
        params.host = through_folder ? folder.path().string() : "127.0.0.1";
        params.database = "db";
        params.user = "alice";
        params.tls = SqlTlsMode::Disable;
        params.io_timeout = 20s;
        const test::PeakMemory peak;
        auto conn = pg_connect(params);
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().text(),
                  "error communicating with database: the server sent more than 64 MiB before the connection was made");
        if (peak.usable()) {
            EXPECT_LT(peak.growth(), 160u << 20);
        }
    }
}

// A local socket named any other way than by its folder alone (here an abstract name) gives no count of
// what its server sends: the session does not open.
TEST(HostilePg, ALocalSocketThatCannotBeCountedIsRefused) {
    std::unique_ptr<test::ChildProcess> server;
    DbOpenRequest req;
    req.host = "@velorn-fake-pg-" + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(start_fake(server, {"1", "huge-row", "--folder=" + req.host}, req.port));
    req.session_id = "fake";
    req.database = "db";
    req.username = "alice";
    req.ssl_mode = "disable";
    DbState state;
    auto opened = db_open_session(state, req);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text().find("a local socket is reached only through its folder"), std::string::npos)
        << opened.error().text();
}

// The fake servers that never answer a statement: "silent" closes a cancel request unheeded, "deaf"
// holds its connection open and never answers it.
const char* const k_unstoppable[] = {"silent", "deaf"};

// The fake server started in `mode`; the settings to reach it.
void start_silent(std::unique_ptr<test::ChildProcess>& server, SqlConnectParams& params, const char* mode) {
    ASSERT_NO_FATAL_FAILURE(start_fake(server, {"1", mode}, params.port));
    params.host = "127.0.0.1";
    params.database = "db";
    params.user = "alice";
    params.tls = SqlTlsMode::Disable;
}

// The statement `running` waits for has reached the server; `stop` must then end it.
void expect_stopped(test::ChildProcess& server, std::future<Result<std::uint64_t>>& running,
                    const std::function<void()>& stop) {
    auto heard = server.read_line(20s);
    ASSERT_TRUE(heard && *heard == "statement") << (heard ? *heard : heard.error().text());
    auto stopping = std::async(std::launch::async, stop);
    const bool stopped = stopping.wait_for(60s) == std::future_status::ready &&
                         running.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "the statement still runs";
    if (!stopped) server.stop();  // ends the statement, so that the test itself ends
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("error communicating with database: ")) << r.error().text();
}

TEST(HostilePg, AClosedPoolCutsOffAStatementTheServerDoesNotStop) {
    for (const char* mode : k_unstoppable) {
        SCOPED_TRACE(mode);
        std::unique_ptr<test::ChildProcess> server;
        SqlConnectParams params;
        ASSERT_NO_FATAL_FAILURE(start_silent(server, params, mode));
        PoolOptions options;
        options.cancel_grace = 100ms;
        auto pool = SqlPool::create([params] { return pg_connect(params); }, options);
        auto lease = pool->acquire();
        ASSERT_TRUE(lease) << lease.error().text();
        auto running = std::async(std::launch::async, [&lease] {
            SqlPool::Lease mine = std::move(*lease);  // given back as the statement ends
            return mine->execute("SELECT 1", {});
        });
        expect_stopped(*server, running, [&] { pool->close(); });
    }
}

TEST(HostilePg, ACancelledReadCutsOffAStatementTheServerDoesNotStop) {
    for (const char* mode : k_unstoppable) {
        SCOPED_TRACE(mode);
        std::unique_ptr<test::ChildProcess> server;
        SqlConnectParams params;
        ASSERT_NO_FATAL_FAILURE(start_silent(server, params, mode));
        ReadOnlyQuery query(100ms);
        auto running = std::async(std::launch::async, [&]() -> Result<std::uint64_t> {
            auto rows = VL_TRY(query.run(params, "SELECT 1"));
            return rows.count;
        });
        expect_stopped(*server, running, [&] { query.cancel(); });
    }
}

}  // namespace hostile_pg_test
}  // namespace velorn::core::db
