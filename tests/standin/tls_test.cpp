#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/service_fixture.hpp"

namespace velorn::test {
namespace {

class StandInTls : public ServiceTest {};

TEST_F(StandInTls, ServesOnlyToClientsTrustingItsCaUnderItsNames) {
    struct Case {
        const char* name;
        bool trust_ca;
        std::string host;
        const char* error;  // nullptr: answered
    };
    const Case cases[] = {
        {"service domain, run CA", true, service().domain(), nullptr},
        {"loopback address, run CA", true, "127.0.0.1", nullptr},
        {"localhost, run CA", true, "localhost", nullptr},
        {"service domain, system CAs", false, service().domain(), "tls"},
        {"other name, run CA", true, "other.velorn.test", "tls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsRequest request;
        request.url = fmt::format("https://{}:{}/api/health", c.host, service().port());
        request.resolve = {fmt::format("{}:{}:127.0.0.1", c.host, service().port())};
        if (c.trust_ca) request.ca_file = service().ca_file();

        auto reply = https_request(request);
        if (c.error) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().code, c.error) << reply.error().text();
        } else {
            ASSERT_TRUE(reply) << reply.error().text();
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->body, R"({"ok": true})");
        }
    }
}

TEST_F(StandInTls, ReadyLineNamesTheServiceAndItsCa) {
    EXPECT_EQ(service().domain(), k_standin_domain);
    EXPECT_EQ(service().base_url(), fmt::format("https://{}:{}", k_standin_domain, service().port()));
    EXPECT_EQ(service().curl_resolve_entry(),
              fmt::format("{}:{}:127.0.0.1", k_standin_domain, service().port()));
    EXPECT_TRUE(std::filesystem::is_regular_file(service().ca_file()));
    EXPECT_EQ(std::filesystem::path(service().ca_file()).parent_path(), service().state_dir());
}

}  // namespace
}  // namespace velorn::test
