#include <gtest/gtest.h>

#include "core/src/ctx/app_env.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/service_auth.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/link/api/link_api_fixture.hpp"

namespace velorn::core::link::api {
namespace {

using net::HeaderList;

TEST(ServiceAuth, ChoosesTheTokenThenTheDeviceThenNothing) {
    const struct {
        const char* name;
        ctx::ServiceAccess access;
        std::optional<HeaderList> headers;  // none: "not_ready"
    } cases[] = {
        {"TokenWins", {"https://api.velorn.test", "tok", "17", "key"}, HeaderList{{"Authorization", "Bearer tok"}}},
        {"DeviceWithoutToken",
         {"https://api.velorn.test", std::nullopt, "17", "key"},
         HeaderList{{"X-Sync-Device", "17"}, {"X-Sync-Key", "key"}}},
        {"EmptyTokenCountsAsNone",
         {"https://api.velorn.test", "", "17", "key"},
         HeaderList{{"X-Sync-Device", "17"}, {"X-Sync-Key", "key"}}},
        {"DeviceWithoutKey", {"https://api.velorn.test", std::nullopt, "17", std::nullopt}, std::nullopt},
        {"Nothing", {"https://api.velorn.test", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
        {"TokenWithLineBreak", {"https://api.velorn.test", "a\r\nX-Evil: 1", {}, {}}, std::nullopt},
        {"PlainHttp", {"http://api.velorn.test", "tok", {}, {}}, std::nullopt},
        {"NoUrl", {"", "tok", {}, {}}, std::nullopt},
        {"ServiceSubdomain", {"https://eu.velorn.test:8443", "tok", {}, {}}, HeaderList{{"Authorization", "Bearer tok"}}},
        // Credentials go to the service's own hosts only, whatever address the record was given.
        {"OtherHost", {"https://api.elsewhere.test", "tok", "17", "key"}, std::nullopt},
        {"LookalikeSuffix", {"https://api.velorn.test.elsewhere.test", "tok", {}, {}}, std::nullopt},
        {"GluedDomain", {"https://evilvelorn.test", std::nullopt, "17", "key"}, std::nullopt},
        {"UserInfoBeforeTheHost", {"https://api.velorn.test@elsewhere.test", "tok", {}, {}}, std::nullopt},
        {"UserInfoOnTheHost", {"https://user:pw@api.velorn.test", "tok", {}, {}}, std::nullopt},
        {"OtherScheme", {"wss://api.velorn.test", "tok", {}, {}}, std::nullopt},
    };
    const net::ServiceAddress before = net::service_address();
    net::set_service_address({"https://api.velorn.test", "velorn.test"});
    for (const auto& c : cases) {
        auto got = net::service_auth_headers(c.access);
        if (c.headers) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, *c.headers) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().code, "not_ready") << c.name;
        }
    }
    // A service at an IPv6 literal is its own host.
    net::set_service_address(*net::service_address_from_url("https://[::1]:8443"));
    EXPECT_TRUE(net::service_auth_headers({"https://[::1]:8443", "tok", {}, {}}));
    EXPECT_FALSE(net::service_auth_headers({"https://[::2]:8443", "tok", {}, {}}));
    net::set_service_address(before);
}

// The application's environment as the link API sees it: only the service access matters here.
class AccessOnlyEnv final : public ctx::AppEnv {
public:
    std::optional<ctx::ServiceAccess> access;

    std::shared_ptr<const ctx::Emitter> env_emitter() override { return nullptr; }
    std::optional<ctx::ServiceAccess> env_service_access() override { return access; }
    std::filesystem::path velorn_data_dir() override { return {}; }
    std::filesystem::path velorn_config_dir() override { return {}; }
    std::optional<ctx::Key32> env_kvm_key() override { return std::nullopt; }
    Result<ctx::Key32> env_kvm_identity_key(std::int64_t) override { return fail("not_ready"); }
    bool env_ui_english() override { return false; }
    ctx::Pending<bool> env_confirm(ctx::ConfirmPrompt) override { return ctx::Pending<bool>::ready(false); }
    std::filesystem::path env_download_dir() override { return {}; }
    void env_secure_lock() override {}
    void env_indicator_start() override {}
    std::vector<std::uint8_t> env_feature_list() override { return ctx::default_feature_list(); }
    bool env_caps_flag() override { return true; }
    std::shared_ptr<void> env_as_any() override { return nullptr; }
};

// One process-wide host for this executable; the test edits its access.
AccessOnlyEnv& installed_env() {
    static auto env = std::make_shared<AccessOnlyEnv>();
    ctx::set_core_host(env);
    return *env;
}

TEST_F(LinkApiTest, TheHostsCredentialsAuthoriseRequestsOrNothingIsSent) {
    // Before any host is installed the client cannot be built.
    if (!ctx::core_host()) {
        EXPECT_EQ(link_api_client().error(), (LinkApiError{"not_ready", {}, 0}));
    }

    net::set_service_http_options({.extra_ca_file = service().ca_file(), .resolve = {service().curl_resolve_entry()}});
    AccessOnlyEnv& env = installed_env();
    service().add_users({{"device", "17"}, {"key", "device-key"}, {"userId", 9}});

    env.access = ctx::ServiceAccess{service().base_url(), std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(link_api_client().error(), (LinkApiError{"not_ready", {}, 0}));

    // A record pointed at another host (the page's sign-in names the API base) gets no client.
    env.access = ctx::ServiceAccess{"https://api.elsewhere.test", k_token, "17", "device-key"};
    EXPECT_EQ(link_api_client().error(), (LinkApiError{"not_ready", {}, 0}));

    env.access = ctx::ServiceAccess{service().base_url(), std::nullopt, "17", "device-key"};
    auto by_device = link_api_client();
    ASSERT_TRUE(by_device);
    by_device->limiter = limiter;
    auto created = run(link_api_create_session(*by_device, 5));
    EXPECT_TRUE(created) << created.error().code;

    env.access = ctx::ServiceAccess{service().base_url() + "//", k_token, "17", "device-key"};
    auto by_token = link_api_client();
    ASSERT_TRUE(by_token);
    by_token->limiter = limiter;
    EXPECT_TRUE(run(link_api_create_session(*by_token, 6)));

    const auto log = logged("/api/link/sessions");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["headers"]["x-sync-device"], "17");
    EXPECT_EQ(log[0]["headers"]["x-sync-key"], "device-key");
    EXPECT_FALSE(log[0]["headers"].contains("authorization"));
    EXPECT_EQ(log[1]["headers"]["authorization"], std::string("Bearer ") + k_token);
    EXPECT_FALSE(log[1]["headers"].contains("x-sync-key"));
}

TEST_F(LinkApiTest, AnUnknownTokenIsUnauthorized) {
    client.auth_headers = {{"Authorization", "Bearer nobody"}};
    auto r = run(link_api_create_session(client, 5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (LinkApiError{"unauthorized", {}, 401}));
}

}  // namespace
}  // namespace velorn::core::link::api
