#include "core/src/net/service_address.hpp"

#include <gtest/gtest.h>

namespace velorn::core::net {
namespace service_address_test {

TEST(ServiceAddress, DomainComesFromTheConfiguredUrl) {
    struct Case {
        const char* url;
        const char* base;  // nullptr: refused
        const char* domain;
    };
    const Case cases[] = {
        {"https://api.velorn.app", "https://api.velorn.app", "velorn.app"},
        {"https://api.velorn.test:8443//", "https://api.velorn.test:8443", "velorn.test"},
        {"https://API.Example.ORG/", "https://API.Example.ORG", "example.org"},
        {"https://sync.example.org", "https://sync.example.org", "sync.example.org"},
        // A lone "api" label is a host of its own, never a bare top-level domain.
        {"https://api.local", "https://api.local", "api.local"},
        {"https://127.0.0.1:9000", "https://127.0.0.1:9000", "127.0.0.1"},
        {"http://api.velorn.app", nullptr, nullptr},
        {"https://user:pw@api.velorn.app", nullptr, nullptr},
        {"https://api.velorn.app/?next=evil", nullptr, nullptr},
        {"https://api.velorn.app/#x", nullptr, nullptr},
        {"api.velorn.app", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto a = service_address_from_url(c.url);
        if (!c.base) {
            EXPECT_FALSE(a);
            continue;
        }
        ASSERT_TRUE(a) << a.error().text();
        EXPECT_EQ(a->base_url, c.base);
        EXPECT_EQ(a->domain, c.domain);
    }
}

TEST(ServiceAddress, EnvironmentThenStoredThenTheProduct) {
    EXPECT_EQ(choose_service_address("https://api.one.test", "https://api.two.test").domain, "one.test");
    EXPECT_EQ(choose_service_address(std::nullopt, "https://api.two.test").domain, "two.test");
    // An unusable value is passed over, never half-used.
    EXPECT_EQ(choose_service_address("http://api.one.test", "https://api.two.test").domain, "two.test");
    EXPECT_EQ(choose_service_address("", std::nullopt), *service_address_from_url(k_product_service_url));
    EXPECT_EQ(choose_service_address(std::nullopt, "ftp://x").domain, "velorn.app");
}

TEST(ServiceAddress, OneSettingForEveryReader) {
    const ServiceAddress before = service_address();
    set_service_address(*service_address_from_url("https://api.elsewhere.test:444"));
    EXPECT_EQ(service_domain(), "elsewhere.test");
    EXPECT_EQ(service_address().base_url, "https://api.elsewhere.test:444");
    set_service_address(before);
}

}  // namespace service_address_test
}  // namespace velorn::core::net
