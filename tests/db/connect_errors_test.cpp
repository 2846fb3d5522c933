// A failed connect is a TLS failure ("db_tls") by what went wrong, whatever the server's texts say: a
// user or database name that reads "ssl" or "certificate" leaves a refused log-in an ordinary one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/db/db_ops.hpp"
#include "core/src/db/sql_connect.hpp"
#include "tests/db/server_env.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::core::db {
namespace connect_errors_test {

using namespace std::chrono_literals;

struct Case {
    const char* label;
    std::uint16_t port;
    SqlTlsMode tls;
    std::string user, password, database, ca;
    std::string_view code;
};

SqlConnectParams params_of(SqlKind kind, const test::dbenv::Server& s, const Case& c) {
    SqlConnectParams p;
    p.kind = kind;
    p.host = s.host;
    p.port = c.port;
    p.user = c.user;
    p.password = secret_store::SecretText(c.password);
    p.database = c.database;
    p.tls = c.tls;
    if (!c.ca.empty()) p.ca_file = c.ca;
    return p;
}

void expect_codes(SqlKind kind, const test::dbenv::Server& s, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto p = params_of(kind, s, c);
        auto r = kind == SqlKind::Postgres ? pg_connect(p) : mysql_connect(p);
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error().code, c.code) << c.label << ": " << r.error().text();
    }
}

// Host names are resolved within the connect's bound: a lookup that outlasts it ends the connect at
// the bound ("timeout expired"), not when the resolver gives up; a name that does not resolve is told
// in libpq's words. No server is needed: nothing is reached.
TEST(SqlConnectErrors, PostgresResolvesNamesWithinTheConnectBound) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    const auto release = [&] {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_all();
    };
    // The held lookup ends on every way out of the test.
    struct Released {
        std::function<void()> release;
        ~Released() { release(); }
    } released{release};
    struct Case {
        const char* name;
        net::AddressResolver resolve;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a lookup that answers only after the connect gave up",
         [gate](const std::string&, std::uint16_t) -> Result<std::vector<std::string>> {
             std::unique_lock lock(gate->mutex);
             gate->opened.wait(lock, [&] { return gate->open; });
             return std::vector<std::string>{"127.0.0.1"};
         },
         "timeout expired"},
        {"a name that does not resolve",
         [](const std::string&, std::uint16_t) -> Result<std::vector<std::string>> {
             return fail(Error::message("Name or service not known"));
         },
         "could not translate host name \"stalls.velorn.test\" to address: Name or service not known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SqlConnectParams p;
        p.kind = SqlKind::Postgres;
        p.host = "stalls.velorn.test";
        p.port = 5432;
        p.user = "u";
        p.database = "d";
        p.io_timeout = 1s;
        p.resolve = c.resolve;
        auto r = pg_connect(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "db");
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// Each entry of a host list is its own try: a name whose lookup hangs fails only itself, and a later
// entry (a name or an address) still connects within the bound; an address before it does not wait on it.
TEST(SqlConnectErrors, PostgresHostListOutlastsANameSlowToResolve) {
    auto s = test::dbenv::pg_server();
    if (!s) GTEST_SKIP() << "no PostgreSQL server: run scripts/servers/postgres (VELORN_PG_PORT unset)";
    ASSERT_EQ(s->host, "127.0.0.1");
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    struct Released {
        std::shared_ptr<Gate> gate;
        ~Released() {
            {
                std::lock_guard lock(gate->mutex);
                gate->open = true;
            }
            gate->opened.notify_all();
        }
    } released{gate};
    const net::AddressResolver resolve = [gate](const std::string& host,
                                                std::uint16_t) -> Result<std::vector<std::string>> {
        if (host == "good.velorn.test") return std::vector<std::string>{"127.0.0.1"};
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
        return fail(Error::message("Name or service not known"));
    };
    const Case login{"", s->port, SqlTlsMode::Require, s->user, s->password, s->database, "", k_code_db};
    for (const char* hosts : {"slow.velorn.test,good.velorn.test", "slow.velorn.test,127.0.0.1",
                              "127.0.0.1,slow.velorn.test"}) {
        SCOPED_TRACE(hosts);
        auto p = params_of(SqlKind::Postgres, *s, login);
        p.host = hosts;
        p.io_timeout = 4s;
        p.resolve = resolve;
        auto made = pg_connect(p);
        ASSERT_TRUE(made) << made.error().text();
        auto one = (*made)->execute("SELECT 1", {});
        EXPECT_TRUE(one) << one.error().text();
    }
}

TEST(SqlConnectErrors, PostgresTellsTlsFailuresByWhatFailed) {
    auto s = test::dbenv::pg_server();
    if (!s) GTEST_SKIP() << "no PostgreSQL server: run scripts/servers/postgres (VELORN_PG_PORT unset)";
    // A server of the test's own that offers no TLS.
    auto plain = test::ChildProcess::spawn(
        {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_postgres.py", "1"});
    ASSERT_TRUE(plain) << plain.error().text();
    auto first = (*plain)->read_line(20s);
    ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());
    const auto plain_port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));

    const std::string wrong = "wrong";
    expect_codes(
        SqlKind::Postgres, *s,
        {
            {"TLS required, not offered", plain_port, SqlTlsMode::Require, "alice", "", "db", "",
             k_code_db_tls},
            {"certificate of an unknown authority", s->port, SqlTlsMode::VerifyFull, s->user, s->password,
             s->database, "", k_code_db_tls},
            {"wrong password", s->port, SqlTlsMode::Require, "ssl_reader", wrong, s->database, "", k_code_db},
            {"wrong password, verified", s->port, SqlTlsMode::VerifyFull, "ssl_reader", wrong, s->database,
             s->ca, k_code_db},
            {"no such database", s->port, SqlTlsMode::Require, s->user, s->password, "certificate_store", "",
             k_code_db},
        });

    // What the user reads: a refused log-in over a verified connection carries no hint about certificates.
    DbState trusting(DbState::Options{PoolOptions{}, s->ca});
    auto req = test::dbenv::open_request(*s, "e", std::nullopt, "verify-full");
    req.username = "ssl_reader";
    req.password.emplace(wrong);
    auto r = db_open_session(trusting, req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Bağlantı hatası: ")) << r.error().text();
    EXPECT_FALSE(r.error().text().ends_with("seçebilirsiniz.")) << r.error().text();
}

// A listening socket of the test's own whose accept queue is full: a connect to it is never answered
// (its SYN is dropped), as at an address behind a firewall that drops.
class SilentListener {
  public:
    SilentListener(const char* address, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listener, 0) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // A backlog of 0 holds one connection: this one fills it.
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(m_filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        // And the next is left unanswered.
        m_probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(m_probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno != EINPROGRESS) return;
        pollfd pfd{m_probe, POLLOUT, 0};
        m_silent = ::poll(&pfd, 1, 0) == 0;
    }
    ~SilentListener() {
        for (int fd : {m_probe, m_filler, m_listener})
            if (fd >= 0) ::close(fd);
    }
    bool silent() const { return m_silent; }
    // The port bound (the one asked for, or the kernel's choice for 0).
    std::uint16_t port() const { return m_port; }

  private:
    int m_listener = -1;
    int m_filler = -1;
    int m_probe = -1;
    bool m_silent = false;
    std::uint16_t m_port = 0;
};

TEST(SqlConnectErrors, PostgresMovesOnFromAnAddressThatNeverAnswers) {
    auto s = test::dbenv::pg_server();
    if (!s) GTEST_SKIP() << "no PostgreSQL server: run scripts/servers/postgres (VELORN_PG_PORT unset)";
    ASSERT_EQ(s->host, "127.0.0.1");
    const SilentListener silent("127.0.0.7", s->port);
    ASSERT_TRUE(silent.silent());

    const Case login{"", s->port, SqlTlsMode::Require, s->user, s->password, s->database, "", k_code_db};
    auto p = params_of(SqlKind::Postgres, *s, login);
    p.address_wait = 500ms;
    // The silent host first, then the server: each has its own wait.
    p.host = "127.0.0.7,127.0.0.1";
    auto made = pg_connect(p);
    ASSERT_TRUE(made) << made.error().text();
    auto one = (*made)->execute("SELECT 1", {});
    ASSERT_TRUE(one) << one.error().text();

    // With the default waits: the silent host may not spend the whole connect's bound.
    auto plain = params_of(SqlKind::Postgres, *s, login);
    plain.host = "127.0.0.7,127.0.0.1";
    made = pg_connect(plain);
    ASSERT_TRUE(made) << made.error().text();

    // Only the silent one: its wait runs out, an ordinary failure.
    p.host = "127.0.0.7";
    auto lost = pg_connect(p);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, k_code_db);
    EXPECT_TRUE(lost.error().text().ends_with("timeout expired")) << lost.error().text();
}

// Many silent addresses share the connect's one bound: the first takes what there is, the rest get
// nothing, and the connect fails once the bound is spent instead of after a full wait for each.
TEST(SqlConnectErrors, PostgresConnectHasOneBoundForAllAddresses) {
    const SilentListener first("127.0.0.7", 0);
    ASSERT_TRUE(first.silent());
    const SilentListener second("127.0.0.8", first.port());
    ASSERT_TRUE(second.silent());

    SqlConnectParams p;
    p.kind = SqlKind::Postgres;
    p.host = "127.0.0.7,127.0.0.8";
    p.port = first.port();
    p.user = "alice";
    p.database = "db";
    p.io_timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto lost = pg_connect(p);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().code, k_code_db);
    EXPECT_TRUE(lost.error().text().ends_with("timeout expired")) << lost.error().text();
    // Each address's own wait is 30 s: two of them would take a minute.
    EXPECT_LT(took, 25s);
}

TEST(SqlConnectErrors, MariaDbTellsTlsFailuresByWhatFailed) {
    auto s = test::dbenv::mysql_server();
    if (!s) GTEST_SKIP() << "no MariaDB server: run scripts/servers/mariadb (VELORN_MYSQL_PORT unset)";
    expect_codes(SqlKind::MySql, *s,
                 {
                     {"TLS required, not offered", s->plain_port, SqlTlsMode::Require, s->user, s->password,
                      s->database, "", k_code_db_tls},
                     {"certificate of an unknown authority", s->port, SqlTlsMode::VerifyFull, s->user,
                      s->password, s->database, "", k_code_db_tls},
                     {"wrong password", s->port, SqlTlsMode::Require, "ssl_reader", "wrong", s->database, "",
                      k_code_db},
                     {"wrong password, verified", s->port, SqlTlsMode::VerifyFull, "ssl_reader", "wrong",
                      s->database, s->ca, k_code_db},
                     {"no such database", s->port, SqlTlsMode::Require, s->user, s->password,
                      "certificate_store", "", k_code_db},
                 });
}

}  // namespace connect_errors_test
}  // namespace velorn::core::db
