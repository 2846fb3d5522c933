// A user switch while an extension's access token is being asked for: the token the service issued to
// the earlier session never serves the user who signed in meanwhile.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/src/ext/mod/local_state.hpp"
#include "app/src/ext/runtime/server_call.hpp"
#include "core/src/net/service_address.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn::test_ext_pkg {
namespace {

namespace fs = std::filesystem;
using namespace app::ext;

// The service's token endpoint at the network boundary: answers with a token named after the session
// that asked, and runs `during` while the request is in flight.
struct TokenService final : core::net::HttpClient {
    std::vector<std::string> sessions;
    std::function<void()> during;
    core::ctx::Pending<Result<core::net::HttpResponse>> send(core::net::HttpRequest) override { return {}; }
    Result<core::net::HttpResponse> perform(core::net::HttpRequest request) override {
        std::string session;
        for (const auto& [name, value] : request.headers)
            if (name == "Authorization") session = value.substr(std::string("Bearer ").size());
        sessions.push_back(session);
        if (auto run = std::exchange(during, nullptr)) run();
        core::net::HttpResponse reply;
        reply.status = 200;
        reply.body = nlohmann::json{{"token", "ext-of-" + session}}.dump();
        return reply;
    }
};

TEST(ExtSessionSwitch, ATokenAskedForUnderOneUserIsNeitherReturnedNorCachedForTheNext) {
    const fs::path root = fs::path(::testing::TempDir()) / ("ext_switch_" + std::to_string(::getpid()));
    ExtState state{root / "ext"};
    const ExtSessionKeys first{core::secret_store::SecretText("session-41"), "https://api.velorn.test"};
    const ExtSessionKeys second{core::secret_store::SecretText("session-42"), "https://api.velorn.test"};
    ASSERT_TRUE(ext_switch_user(state, 41, &first));

    TokenService service;
    service.during = [&] { ASSERT_TRUE(ext_switch_user(state, 42, &second)); };
    auto late = ext_access_token(state, service, "acme.notes", std::nullopt, false);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, "session_revoked");
    {
        std::lock_guard lock(state.mutex);
        EXPECT_TRUE(state.token_cache.empty());
        EXPECT_EQ(state.token.view(), "session-42");
    }

    // The next call asks again with the new session.
    auto next = ext_access_token(state, service, "acme.notes", std::nullopt, false);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->view(), "ext-of-session-42");
    EXPECT_EQ(service.sessions, (std::vector<std::string>{"session-41", "session-42"}));

    // The same user again with a renewed session token keeps the user's cache and takes the token.
    const ExtSessionKeys renewed{core::secret_store::SecretText("session-42b"), "https://api.velorn.test"};
    EXPECT_FALSE(ext_switch_user(state, 42, &renewed));
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.token.view(), "session-42b");
    EXPECT_EQ(state.token_cache.count("acme.notes"), 1u);
    fs::remove_all(root);
}

// The service at the network boundary issuing `token` as the extension's access token, and answering
// the extension's call; it keeps no copy of what it is sent.
struct MaskedTokenService final : core::net::HttpClient {
    explicit MaskedTokenService(const test::MaskedSecret& t) : token(t) {}
    const test::MaskedSecret& token;
    std::vector<std::size_t> bearer_sizes;  // of the extension calls' Authorization values
    core::ctx::Pending<Result<core::net::HttpResponse>> send(core::net::HttpRequest) override { return {}; }
    Result<core::net::HttpResponse> perform(core::net::HttpRequest request) override {
        core::net::HttpResponse reply;
        reply.status = 200;
        if (request.url.ends_with("/api/ext/v1/token")) {
            reply.body = token.around(R"({"success":true,"data":{"token":")", R"("}})");
            return reply;
        }
        for (const auto& [name, value] : request.headers)
            if (name == "Authorization") bearer_sizes.push_back(value.size());
        reply.body = "{}";
        return reply;
    }
};

// The extension's access token leaves no copy in memory once its cache entry goes (here at a change of
// user): not in the answer it came in, the cache, the value handed out or the calls' headers.
TEST(ExtAccessToken, NoCopyStaysOnceItGoes) {
    const fs::path root = fs::path(::testing::TempDir()) / ("ext_token_copies_" + std::to_string(::getpid()));
    const test::MaskedSecret token(48);
    // The calls go to the service's own hosts only.
    const auto address_before = core::net::service_address();
    core::net::set_service_address(*core::net::service_address_from_url("https://api.velorn.test"));
    {
        ExtState state{root / "ext"};
        const ExtSessionKeys first{core::secret_store::SecretText("session-51"), "https://api.velorn.test"};
        const ExtSessionKeys second{core::secret_store::SecretText("session-52"), "https://api.velorn.test"};
        ASSERT_TRUE(ext_switch_user(state, 51, &first));
        MaskedTokenService service(token);
        ExtServerCall call;
        call.ext_id = "acme.notes";
        call.method = "GET";
        call.path = "items";
        for (int i = 0; i < 2; ++i) {  // the second call takes the cached token
            auto reply = ext_server_call(state, service, call, {}, {});
            ASSERT_TRUE(reply) << reply.error().code << " " << reply.error().message;
        }
        EXPECT_EQ(service.bearer_sizes, (std::vector<std::size_t>(2, std::string_view("Bearer ").size() + token.size())));
        ASSERT_TRUE(ext_switch_user(state, 52, &second));
        EXPECT_EQ(token.freed_copies_in_memory(), 0u);
    }
    core::net::set_service_address(address_before);
    fs::remove_all(root);
}

}  // namespace
}  // namespace velorn::test_ext_pkg
