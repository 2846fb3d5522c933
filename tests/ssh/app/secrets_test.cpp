// A password, passphrase or key text given to a connect command leaves no copy in memory once the
// attempt is over: not in the call's body, its arguments, or the login on its way to the library.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/secret_store/bytes.hpp"
#include "tests/ssh/app/sshd_env.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/masked_secret.hpp"

namespace ssh_secrets_test {
namespace {

using namespace velorn;
namespace sshd = test::sshd;

struct Case {
    const char* command;
    bool with_key;  // a key text, the password its passphrase
};

TEST(SshSecrets, NoCopyOfAPasswordOrKeyTextStaysInMemory) {
    VELORN_NEED_SSHD();
    for (const Case c : {Case{"ssh_connect", false}, Case{"ssh_connect", true}, Case{"sftp_connect", false},
                         Case{"sftp_connect", true}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.with_key ? "key" : "password"));
        // A short password lives inside a text's own bytes, a key text on the heap; neither logs in.
        const test::MaskedSecret password(12);
        const test::MaskedSecret key(600);
        {
            test::AppHarness h;
            h.shell().answer_dialogs_with("ok");
            const std::string head = fmt::format(
                R"({{"sessionId":"s","host":"127.0.0.1","port":{},"username":{},"cols":80,"rows":24,)",
                sshd::env("VELORN_SSHD_PORT"), nlohmann::json(sshd::env("VELORN_SSHD_USER")).dump());
            // Built without a temporary copy: this test leaves none of its own.
            std::string with_password =
                password.around(head + R"("password":")", c.with_key ? R"(","privateKey":")" : R"("})");
            shell::InvokeCall call;
            call.command = c.command;
            call.window_label = "main";
            call.page_url = "velorn-app://localhost/index.html";
            call.headers = {{"origin", "velorn-app://localhost"}};
            if (c.with_key) {
                call.body = key.around(with_password, R"("})");
                core::secret_store::wipe_string(with_password);
            } else {
                call.body = std::move(with_password);
            }
            // A server slow to refuse (a loaded machine) must not leave the attempt running past the check.
            const auto answer = h.shell().send(std::move(call), std::chrono::minutes(2));
            EXPECT_FALSE(answer.resolved) << answer.json;
            ASSERT_NE(answer.json, "\"no answer\"");
        }
        EXPECT_EQ(password.copies_in_memory(), 0u) << "copies of the password";
        EXPECT_EQ(key.copies_in_memory(), 0u) << "copies of the key text";
    }
}

TEST(SshSecrets, ASecretLeftOutMayBeNullOrAbsent) {
    VELORN_NEED_SSHD();
    nlohmann::json key_login = sshd::login("s");
    key_login.erase("password");
    key_login["privateKey"] = sshd::read_text(sshd::env("VELORN_SSHD_KEY"));
    nlohmann::json null_password = key_login;
    null_password["password"] = nullptr;
    nlohmann::json null_key = sshd::login("s");
    null_key["privateKey"] = nullptr;
    nlohmann::json number_key = sshd::login("s");
    number_key["privateKey"] = 7;
    const struct {
        nlohmann::json args;
        bool logs_in;
    } cases[] = {{key_login, true}, {null_password, true}, {null_key, true}, {number_key, false}};
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    for (const auto& c : cases) {
        const auto answer = h.call("sftp_connect", c.args.dump());
        EXPECT_EQ(answer.resolved, c.logs_in) << c.args.dump() << ": " << answer.json;
        if (!c.logs_in) {
            EXPECT_EQ(answer.json, nlohmann::json("invalid args `privateKey` for command `sftp_connect`: invalid "
                                                  "type: found the integer 7, expected a string")
                                       .dump());
        }
    }
}

}  // namespace
}  // namespace ssh_secrets_test
