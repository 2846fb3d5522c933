// A token, password or key a command is given leaves no copy in memory once the call is over, whatever
// the command answers: not in the call's body nor in its parsed arguments.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/secure/secrets/secrets_state.hpp"
#include "core/src/ctx/runtime.hpp"
#include "platform/fake/fixed_user_key_store.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn::test {
namespace {

struct Case {
    const char* command;
    const char* secret_key;
    const char* others;  // the call's other arguments, as a JSON object
};

const Case k_cases[] = {
    {"sync_register", "token", R"({})"},
    {"sync_rekey", "token", R"({})"},
    {"sync_bind_user", "token", R"({})"},
    {"secure_prepare_setup", "password", R"({})"},
    {"secure_unlock_password", "password", R"({"kdf":{},"wrappedMasterPassword":"x"})"},
    {"secure_unlock_recovery", "recoveryKey", R"({"wrappedMasterRecovery":"x"})"},
    {"secure_rewrap_password", "password", R"({})"},
    {"secure_password_score", "password", R"({})"},
    {"secure_fetch", "token", R"({})"},
    {"secure_download", "token", R"({})"},
    {"secure_reencrypt_remote", "token", R"({})"},
    {"secure_move_out", "token", R"({})"},
    {"secure_api", "token", R"({"method":"GET","path":"/x"})"},
    {"secure_session_open", "token", R"({"args":{}})"},
    {"ext_session", "token", R"({"api":"https://127.0.0.1:9","userId":null})"},
};

TEST(SecretArgs, NoCopyOfACredentialStaysInMemory) {
    for (const Case& c : k_cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.command, c.secret_key));
        const MaskedSecret secret(600);
        {
            // The secret store under a fixed key: no keyring is asked.
            AppHarness h(AppHarness::Options{.before_setup = [](app::lib::App& app) {
                app.states().manage(app::secure::secrets::SecretsState::create(
                    {.data_dir = app.dirs().data,
                     .config_dir = app.dirs().config,
                     .protect = std::make_shared<platform::FixedKeySecretProtect>()}));
            }});
            std::string head = nlohmann::json::parse(c.others).dump();
            head.pop_back();
            head += fmt::format(R"({}"{}":")", head.size() > 1 ? "," : "", c.secret_key);
            shell::InvokeCall call;
            call.command = c.command;
            call.window_label = "main";
            call.page_url = "velorn-app://localhost/index.html";
            call.headers = {{"origin", "velorn-app://localhost"}};
            call.body = secret.around(head, R"("})");
            const auto answer = h.shell().send(std::move(call), std::chrono::minutes(1));
            ASSERT_NE(answer.json, "\"no answer\"");
        }
        EXPECT_EQ(secret.freed_copies_in_memory(), 0u);
    }
}

// A call whose runtime ended before its task first ran leaves no copy of the secret its body carried:
// an asynchronous command's task, and the start of one whose large body is read off the GTK thread.
TEST(SecretArgs, ACallDroppedUnrunLeavesNoCopy) {
    using Launch = void (*)(app::lib::App&, const core::ctx::RuntimeHandle&, shell::InvokeCall, bool& ran);
    const std::vector<std::pair<const char*, Launch>> launches = {
        {"task", [](app::lib::App& app, const core::ctx::RuntimeHandle& runtime, shell::InvokeCall call, bool& ran) {
             app::lib::detail::spawn_task(app, runtime, std::move(call),
                                          [&ran](app::lib::ArgSource&, app::lib::CommandContext&, std::shared_ptr<void>&)
                                              -> std::optional<boost::asio::awaitable<app::lib::CommandResult>> {
                                              ran = true;
                                              return std::nullopt;
                                          });
         }},
        {"posted start", [](app::lib::App&, const core::ctx::RuntimeHandle& runtime, shell::InvokeCall call, bool& ran) {
             app::lib::detail::post_call(runtime, std::move(call), [&ran](shell::InvokeCall) { ran = true; });
         }},
    };
    for (const auto& [what, launch] : launches) {
        SCOPED_TRACE(what);
        const MaskedSecret secret(600);
        {
            AppHarness h;
            std::string error;
            auto runtime = core::ctx::Runtime::start({.thread_name = "velorn-test-unrun", .workers = 1}, &error);
            ASSERT_TRUE(runtime) << error;
            runtime->handle().io().stop();  // nothing posted from here on runs
            shell::InvokeCall call;
            call.command = "sync_register";
            call.window_label = "main";
            call.body = secret.around(R"({"token":")", R"("})");
            bool ran = false;
            launch(h.app(), runtime->handle(), std::move(call), ran);
            runtime.reset();
            EXPECT_FALSE(ran);
        }
        EXPECT_EQ(secret.freed_copies_in_memory(), 0u);
    }
}

}  // namespace
}  // namespace velorn::test
