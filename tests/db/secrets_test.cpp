// A password given to db_connect leaves no copy in memory once the attempt is over: not in the call's
// body, its arguments or the session's settings. PostgreSQL only: libmariadb frees its own copy of a
// refused password unwiped, inside the failed connect.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/db/server_env.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/masked_secret.hpp"

namespace db_secrets_test {
namespace {

using namespace velorn;

TEST(DbSecrets, NoCopyOfARefusedPasswordStaysInMemory) {
    struct Case {
        const char* db_type;
        std::optional<test::dbenv::Server> server;
    };
    for (const Case& c : {Case{"postgresql", test::dbenv::pg_server()}}) {
        if (!c.server) GTEST_SKIP() << "no PostgreSQL server: run scripts/servers/postgres (VELORN_PG_PORT unset)";
        // A short password lives inside a text's own bytes, a long one on the heap.
        for (const std::size_t size : {12u, 600u}) {
            SCOPED_TRACE(fmt::format("{} {}", c.db_type, size));
            const test::MaskedSecret password(size);
            {
                test::AppHarness h;
                shell::InvokeCall call;
                call.command = "db_connect";
                call.window_label = "main";
                call.page_url = "velorn-app://localhost/index.html";
                call.headers = {{"origin", "velorn-app://localhost"}};
                // Built without a temporary copy: this test leaves none of its own.
                call.body = password.around(
                    fmt::format(R"({{"sessionId":"s","dbType":"{}","host":"127.0.0.1","port":{},"database":"{}",)"
                                R"("username":"{}","sslMode":"require","password":")",
                                c.db_type, c.server->port, c.server->database, c.server->user),
                    R"("})");
                const auto answer = h.shell().send(std::move(call), std::chrono::minutes(1));
                ASSERT_NE(answer.json, "\"no answer\"");
                EXPECT_FALSE(answer.resolved) << answer.json;
            }
            EXPECT_EQ(password.copies_in_memory(), 0u) << "copies of the password";
        }
    }
}

}  // namespace
}  // namespace db_secrets_test
