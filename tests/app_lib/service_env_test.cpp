// The stand-in's CA and loopback address from the environment, for the address VELORN_SERVICE_URL gave.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/src/lib/content_policy.hpp"
#include "app/src/lib/service_address.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace service_env_test {

struct Case {
    std::string base_url;
    const char* ca;
    const char* resolve;
    bool any;
    std::vector<std::string> resolved;
};

TEST(ServiceEnv, ResolveOnlyForTheServicesHostAndPortOnLoopback) {
    const std::vector<Case> cases = {
        {"https://api.velorn.test:4433", nullptr, nullptr, false, {}},
        {"https://api.velorn.test:4433", "", "", false, {}},
        {"https://api.velorn.test:4433", nullptr, "api.velorn.test:4433:127.0.0.1", true,
         {"api.velorn.test:4433:127.0.0.1"}},
        {"https://api.velorn.test", nullptr, "api.velorn.test:443:127.0.0.1", true, {"api.velorn.test:443:127.0.0.1"}},
        {"https://api.velorn.test:4433", nullptr, "api.velorn.test:4433:[::1]", true, {"api.velorn.test:4433:[::1]"}},
        // Another host, another port, a shorter host, an address off this machine: refused.
        {"https://api.velorn.test:4433", nullptr, "evil.test:4433:127.0.0.1", false, {}},
        {"https://api.velorn.test:4433", nullptr, "api.velorn.test:443:127.0.0.1", false, {}},
        {"https://api.velorn.test:4433", nullptr, "velorn.test:4433:127.0.0.1", false, {}},
        {"https://api.velorn.test:4433", nullptr, "api.velorn.test:4433:10.0.0.5", false, {}},
        {"https://api.velorn.test:4433", nullptr, "api.velorn.test:4433:127.0.0.1.evil", false, {}},
        {"https://api.velorn.test:4433", nullptr, "api.velorn.test:4433:127.9.8.7", true,
         {"api.velorn.test:4433:127.9.8.7"}},
        {"https://api.velorn.test:4433", "/tmp/ca.pem", "x:1:127.0.0.1", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base_url + " " + (c.resolve ? c.resolve : "(none)"));
        const auto address = core::net::service_address_from_url(c.base_url);
        ASSERT_TRUE(address);
        const auto options = app::lib::service_http_options_from_env(*address, c.ca, c.resolve);
        ASSERT_EQ(options.has_value(), c.any);
        if (!options) continue;
        EXPECT_EQ(options->resolve, c.resolved);
        EXPECT_EQ(options->extra_ca_file.has_value(), c.ca != nullptr && *c.ca != '\0');
    }
}

// The address start-up installs: the one given for the run, else VELORN_SERVICE_URL, else the stored
// settings' "serviceUrl", else the product's own; an unusable value is passed over.
TEST(ServiceEnv, StartUpChoosesGivenThenEnvironmentThenStoredSettings) {
    const core::net::ServiceAddress before = core::net::service_address();
    const char* env_before = std::getenv("VELORN_SERVICE_URL");
    const std::optional<std::string> saved_env =
        env_before ? std::optional<std::string>(env_before) : std::nullopt;
    TempDir data;
    const auto store = [&](const std::string& text) { std::ofstream(data.path() / "settings.json") << text; };
    const auto domain = [&](std::optional<std::string> given) {
        const auto chosen = app::lib::configure_service_address(data.path(), given);
        EXPECT_EQ(core::net::service_address(), chosen);
        return chosen.domain;
    };

    ::unsetenv("VELORN_SERVICE_URL");
    EXPECT_EQ(domain(std::nullopt), "velorn.app");  // no settings file
    store(R"({"theme":"dark","serviceUrl":"https://api.stored.test/"})");
    EXPECT_EQ(app::lib::stored_service_url(data.path()), "https://api.stored.test/");
    EXPECT_EQ(domain(std::nullopt), "stored.test");
    ::setenv("VELORN_SERVICE_URL", "https://api.env.test:8443", 1);
    EXPECT_EQ(domain(std::nullopt), "env.test");
    EXPECT_EQ(core::net::service_address().base_url, "https://api.env.test:8443");
    EXPECT_EQ(domain("https://api.given.test"), "given.test");
    ::setenv("VELORN_SERVICE_URL", "http://api.env.test", 1);  // not https: passed over
    EXPECT_EQ(domain(std::nullopt), "stored.test");
    for (const char* bad : {R"({"serviceUrl":42})", "[1,2]", "{not json", R"({"serviceUrl":"ftp://x"})"}) {
        store(bad);
        EXPECT_EQ(domain(std::nullopt), "velorn.app") << bad;
    }

    if (saved_env)
        ::setenv("VELORN_SERVICE_URL", saved_env->c_str(), 1);
    else
        ::unsetenv("VELORN_SERVICE_URL");
    core::net::set_service_address(before);
}

// The page's content policy names the address in force when the page is served, not the one of the
// moment the shell was made (start-up sets the configured address after that).
TEST(ServiceEnv, ContentPolicyFollowsTheAddressInForce) {
    const core::net::ServiceAddress before = core::net::service_address();
    core::net::set_service_address(*core::net::service_address_from_url(core::net::k_product_service_url));
    const std::string at_start = app::lib::content_security_policy();
    EXPECT_NE(at_start.find("https://*.velorn.app"), std::string::npos) << at_start;

    core::net::set_service_address(*core::net::service_address_from_url("https://api.configured.test:8443"));
    const std::string configured = app::lib::content_security_policy();
    // The directive alone: the service's sources stay in connect-src, whatever follows it.
    const std::size_t at = configured.find("connect-src");
    const std::string connect = configured.substr(at, configured.find(';', at) - at);
    EXPECT_NE(configured.find("; frame-ancestors 'self'"), std::string::npos) << configured;
    for (const char* source : {"https://*.configured.test", "wss://*.configured.test",
                               "https://api.configured.test:8443", "wss://api.configured.test:8443"}) {
        EXPECT_NE(connect.find(source), std::string::npos) << source << " in " << connect;
    }
    EXPECT_EQ(connect.find("velorn.app"), std::string::npos) << connect;
    core::net::set_service_address(before);
}

}  // namespace service_env_test
}  // namespace velorn::test
