// A password given to redis_connect leaves no copy in memory once its session is gone: not in the
// call's body, its arguments, the session's options or the log-in sent.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/redis/redis_env.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/masked_secret.hpp"

namespace redis_secrets_test {
namespace {

using namespace velorn;

void connect_with(test::AppHarness& h, const test::MaskedSecret& password, std::uint16_t port, bool logs_in) {
    shell::InvokeCall call;
    call.command = "redis_connect";
    call.window_label = "main";
    call.page_url = "velorn-app://localhost/index.html";
    call.headers = {{"origin", "velorn-app://localhost"}};
    // Built without a temporary copy: this test leaves none of its own.
    call.body = password.around(
        fmt::format(R"({{"sessionId":"s","host":"127.0.0.1","port":{},"username":"velorn-none","password":")", port),
        R"("})");
    const auto answer = h.shell().send(std::move(call), std::chrono::minutes(1));
    ASSERT_NE(answer.json, "\"no answer\"");
    EXPECT_EQ(answer.resolved, logs_in) << answer.json;
}

TEST(RedisSecrets, NoCopyOfAPasswordStaysInMemory) {
    REDIS_SERVERS_OR_SKIP();
    // A short password lives inside a text's own bytes, a long one on the heap.
    for (const std::size_t size : {12u, 600u}) {
        SCOPED_TRACE(size);
        const test::MaskedSecret password(size);
        {
            test::AppHarness h;
            connect_with(h, password, env->plain, false);  // refused: no such user
        }
        EXPECT_EQ(password.copies_in_memory(), 0u) << "copies of the password";
    }
}

}  // namespace
}  // namespace redis_secrets_test
