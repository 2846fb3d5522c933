// A MariaDB server that offers no TLS and asks for the clear-text log-in must get no credential from a
// session whose TLS mode requires encryption; one whose mode does not hands the password over only on
// this machine (loopback).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "core/src/db/db_state.hpp"
#include "core/src/db/sql_connect.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns_pair.hpp"

namespace velorn::core::db {
namespace mysql_clear_login_test {

using namespace std::chrono_literals;

TEST(MySqlClearLogin, RequiredTlsSendsNoCredentialToAPlainServer) {
    auto fake = test::ChildProcess::spawn(
        {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_mariadb.py"});
    ASSERT_TRUE(fake) << fake.error().text();
    auto first = (*fake)->read_line(20s);
    ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());
    const auto port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));

    for (const char* mode : {"require", "verify-full"}) {
        DbState state;
        DbOpenRequest req;
        req.session_id = "fake";
        req.db_type = "mariadb";
        req.host = "127.0.0.1";
        req.port = port;
        req.database = "db";
        req.username = "alice";
        req.password.emplace("hunter2-secret");
        req.ssl_mode = mode;
        auto r = db_open_session(state, req);
        ASSERT_FALSE(r) << mode;
        EXPECT_TRUE(r.error().text().starts_with(
            "Bağlantı hatası: error communicating with database: TLS was required, but the server does not offer it"))
            << mode << ": " << r.error().text();
        // Everything the server received from that client, up to its leaving.
        std::vector<std::string> seen;
        for (;;) {
            auto line = (*fake)->read_line(20s);
            ASSERT_TRUE(line) << mode << ": " << line.error().text();
            if (*line == "closed") break;
            seen.push_back(*line);
        }
        EXPECT_TRUE(seen.empty()) << mode << ": the server got " << seen.front();
    }
}

TEST(MySqlClearLogin, APlainSessionSendsTheClearTextPasswordOnlyOnThisMachine) {
    auto fake = test::ChildProcess::spawn(
        {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_mariadb.py"});
    ASSERT_TRUE(fake) << fake.error().text();
    auto first = (*fake)->read_line(20s);
    ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());
    const auto port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
    const std::string password = "hunter2-secret";
    std::string password_hex;
    for (const unsigned char c : password) password_hex += fmt::format("{:02x}", c);

    for (const char* mode : {"disable", "prefer"}) {
        DbState state;
        DbOpenRequest req;
        req.session_id = "fake";
        req.db_type = "mariadb";
        req.host = "127.0.0.1";
        req.port = port;
        req.database = "db";
        req.username = "alice";
        req.password.emplace(password);
        req.ssl_mode = mode;
        auto r = db_open_session(state, req);
        ASSERT_FALSE(r) << mode;
        EXPECT_TRUE(r.error().text().starts_with("Bağlantı hatası: ")) << mode << ": " << r.error().text();
        std::vector<std::string> seen;
        for (;;) {
            auto line = (*fake)->read_line(20s);
            ASSERT_TRUE(line) << mode << ": " << line.error().text();
            if (*line == "closed") break;
            seen.push_back(*line);
        }
        // The handshake response goes with nothing in place of a credential; to a loopback address
        // (a local PAM account's server, say) the method the server asks for then runs.
        ASSERT_EQ(seen.size(), 2u) << mode << ": " << r.error().text();
        EXPECT_EQ(seen[0], "response user=alice auth=") << mode;
        EXPECT_TRUE(seen[1].starts_with("secret " + password_hex)) << mode << ": " << seen[1];
    }
}

// Across a network without TLS the password leaves in no form a server can read: not in clear, and
// not encrypted with a public key the server itself hands over (the whole-password step of
// caching_sha2_password and sha256_password), which a server, or anyone on the path, decrypts. The
// user is told which method was refused and why.
TEST(MySqlClearLogin, APlainSessionKeepsTheClearTextPasswordOffTheNetwork) {
    auto made = test::NetnsPair::make();
    if (std::holds_alternative<std::string>(made)) GTEST_SKIP() << std::get<std::string>(made);
    const auto& pair = *std::get<std::unique_ptr<test::NetnsPair>>(made);
    const std::string password = "hunter2-secret";
    std::string password_hex;
    for (const unsigned char c : password) password_hex += fmt::format("{:02x}", c);
    const std::pair<const char*, const char*> servers[] = {
        {"clear", "mysql_clear_password"}, {"sha2", "caching_sha2_password"}, {"sha256", "sha256_password"}};
    for (const auto& [server, method] : servers) {
        SCOPED_TRACE(server);
        auto fake = test::ChildProcess::spawn(pair.in_second(
            {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/db/fake_mariadb.py", server,
             std::string("--address=") + test::k_netns_second_address}));
        ASSERT_TRUE(fake) << fake.error().text();
        auto first = (*fake)->read_line(20s);
        ASSERT_TRUE(first && first->starts_with("port ")) << (first ? *first : first.error().text());

        for (const SqlTlsMode mode : {SqlTlsMode::Disable, SqlTlsMode::Prefer}) {
            SqlConnectParams p;
            p.kind = SqlKind::MySql;
            p.host = test::k_netns_second_address;
            p.port = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
            p.database = "db";
            p.user = "alice";
            p.password = secret_store::SecretText(std::string(password));
            p.tls = mode;
            // The connect runs on a thread of its own in the first namespace: across the veth pair, not loopback.
            std::string outcome;
            std::thread([&] {
                const int ns = ::open(("/run/netns/" + pair.first).c_str(), O_RDONLY | O_CLOEXEC);
                if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                    outcome = "cannot enter the namespace";
                } else {
                    auto r = mysql_connect(p);
                    outcome = r ? "connected" : r.error().text();
                }
                if (ns >= 0) ::close(ns);
            }).join();
            ASSERT_NE(outcome, "cannot enter the namespace");
            EXPECT_EQ(outcome, fmt::format("error communicating with database: the server asks for the log-in "
                                           "method {}, which lets the password be read without TLS across a "
                                           "network: connect with TLS",
                                           method));
            std::vector<std::string> seen;
            for (;;) {
                auto line = (*fake)->read_line(20s);
                ASSERT_TRUE(line) << line.error().text();
                if (*line == "closed") break;
                seen.push_back(*line);
            }
            // The handshake response goes, with nothing in place of a credential; nothing follows it.
            EXPECT_EQ(seen, std::vector<std::string>{"response user=alice auth="}) << outcome;
            for (const auto& line : seen) EXPECT_EQ(line.find(password_hex), std::string::npos) << line;
        }
    }
}

}  // namespace mysql_clear_login_test
}  // namespace velorn::core::db
