// The stand-in's CA and loopback address from the environment, for the address VELORN_SERVICE_URL gave.

#include <gtest/gtest.h>

#include "app/src/lib/service_address.hpp"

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

}  // namespace service_env_test
}  // namespace velorn::test
