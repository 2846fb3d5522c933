// A PostgreSQL session without TLS across a network: a server (or anyone on the path) that asks for the
// password in clear text gets nothing, even when that request comes right behind another in one write;
// one that asks for an MD5 answer logs the session in. A session that asks for TLS never goes on without it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/src/db/db_state.hpp"
#include "core/src/db/sql_connect.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns_pair.hpp"

namespace velorn::core::db {
namespace pg_clear_login_test {

using namespace std::chrono_literals;

constexpr const char* k_password = "hunter2-secret";

// Runs `step` on a thread of its own in the pair's first namespace: what it connects to in the second
// crosses the veth pair, not loopback.
std::string in_first(const test::NetnsPair& pair, const std::function<std::string()>& step) {
    std::string outcome;
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + pair.first).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) outcome = "cannot enter the namespace";
        else outcome = step();
        if (ns >= 0) ::close(ns);
    }).join();
    return outcome;
}

SqlConnectParams params(std::uint16_t port) {
    SqlConnectParams p;
    p.kind = SqlKind::Postgres;
    p.host = test::k_netns_second_address;
    p.port = port;
    p.database = "db";
    p.user = "alice";
    p.password = secret_store::SecretText(std::string(k_password));
    p.tls = SqlTlsMode::Disable;
    p.io_timeout = 20s;
    return p;
}

// The fake server in the second namespace, in `mode`; its port.
std::uint16_t start_fake(const test::NetnsPair& pair, const char* mode, std::unique_ptr<test::ChildProcess>& fake) {
    auto spawned = test::ChildProcess::spawn(
        pair.in_second({"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_postgres.py", "1",
                        mode, std::string("--address=") + test::k_netns_second_address}));
    EXPECT_TRUE(spawned) << spawned.error().text();
    if (!spawned) return 0;
    fake = std::move(*spawned);
    auto first = fake->read_line(20s);
    EXPECT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());
    return first && first->starts_with("port ") ? static_cast<std::uint16_t>(std::stoi(first->substr(5))) : 0;
}

// What the fake printed for one connection, up to its end.
std::vector<std::string> seen_until_closed(test::ChildProcess& fake) {
    std::vector<std::string> seen;
    for (;;) {
        auto line = fake.read_line(20s);
        EXPECT_TRUE(line) << line.error().text();
        if (!line || *line == "closed") return seen;
        seen.push_back(*line);
    }
}

TEST(PgClearLogin, APlainSessionKeepsTheClearTextPasswordOffTheNetwork) {
    auto made = test::NetnsPair::make();
    if (std::holds_alternative<std::string>(made)) GTEST_SKIP() << std::get<std::string>(made);
    const auto& pair = *std::get<std::unique_ptr<test::NetnsPair>>(made);
    std::string clear_hex;  // the password message's body: the password and its NUL
    for (const unsigned char c : std::string(k_password)) clear_hex += fmt::format("{:02x}", c);
    clear_hex += "00";

    for (const char* mode : {"clear", "md5-clear"}) {
        SCOPED_TRACE(mode);
        std::unique_ptr<test::ChildProcess> fake;
        const std::uint16_t port = start_fake(pair, mode, fake);
        ASSERT_NE(port, 0);
        const std::string outcome = in_first(pair, [&] {
            auto r = pg_connect(params(port));
            return r ? std::string("connected") : r.error().text();
        });
        ASSERT_NE(outcome, "cannot enter the namespace");
        EXPECT_EQ(outcome, "error communicating with database: the server asks for the password in clear text, "
                           "which lets it be read without TLS across a network: connect with TLS");
        const auto seen = seen_until_closed(*fake);
        for (const auto& line : seen) EXPECT_NE(line, "password " + clear_hex);
        // An MD5 answer may have gone, if the two requests came apart on the way: nothing else.
        for (const auto& line : seen) EXPECT_TRUE(line.starts_with("password 6d6435")) << line;
    }
}

TEST(PgClearLogin, APlainSessionLogsInWithAnMd5AnswerAndCancelsThroughTheSameRoad) {
    auto made = test::NetnsPair::make();
    if (std::holds_alternative<std::string>(made)) GTEST_SKIP() << std::get<std::string>(made);
    const auto& pair = *std::get<std::unique_ptr<test::NetnsPair>>(made);
    std::unique_ptr<test::ChildProcess> fake;
    const std::uint16_t port = start_fake(pair, "md5", fake);
    ASSERT_NE(port, 0);
    std::string answer;  // the MD5 one
    std::vector<std::string> cancel_seen;
    const std::string outcome = in_first(pair, [&] {
        auto r = pg_connect(params(port));
        if (!r) return r.error().text();
        if (!(*r)->ping()) return std::string("no answer");
        auto line = fake->read_line(20s);
        if (line) answer = *line;
        // A cancel request reaches the server too, on a connection of its own.
        auto canceller = (*r)->canceller();
        if (!canceller) return std::string("no canceller");
        canceller->cancel(std::chrono::steady_clock::now() + 20s);
        cancel_seen = seen_until_closed(*fake);
        return std::string("answers");
    });
    EXPECT_EQ(outcome, "answers");
    EXPECT_TRUE(answer.starts_with("password 6d6435")) << answer;
    EXPECT_EQ(cancel_seen, std::vector<std::string>{"cancel"});
    // The session's own connection, once it closed: nothing more.
    EXPECT_EQ(seen_until_closed(*fake), std::vector<std::string>{});
}

// A server that refuses TLS to a session whose mode requires it gets no log-in: not even the user's name.
TEST(PgClearLogin, ASessionThatAsksForTlsSendsNothingToAServerThatRefusesIt) {
    auto spawned = test::ChildProcess::spawn(
        {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_postgres.py", "1", "clear"});
    ASSERT_TRUE(spawned) << spawned.error().text();
    auto& fake = **spawned;
    auto first = fake.read_line(20s);
    ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());
    for (const char* mode : {"require", "verify-full"}) {
        SCOPED_TRACE(mode);
        DbState state;
        DbOpenRequest req;
        req.session_id = "fake";
        req.db_type = "postgresql";
        req.host = "127.0.0.1";
        req.port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
        req.database = "db";
        req.username = "alice";
        req.password.emplace(k_password);
        req.ssl_mode = mode;
        auto r = db_open_session(state, req);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("Bağlantı hatası: ")) << r.error().text();
        EXPECT_NE(r.error().text().find("server does not support SSL, but SSL was required"), std::string::npos)
            << r.error().text();
        // The fake asks for the password only once a startup message came: none did.
        EXPECT_EQ(seen_until_closed(fake), std::vector<std::string>{});
    }
}

}  // namespace pg_clear_login_test
}  // namespace velorn::core::db
