// A job's credentials leave no copy of the password in memory once the record made of them goes: not
// in the answer's body, the JSON read from it, or the record.

#include <gtest/gtest.h>

#include <memory>

#include "app/src/agent/jobs/connection_record.hpp"
#include "app/src/agent/jobs/service_requests.hpp"
#include "core/src/net/http.hpp"
#include "tests/support/masked_secret.hpp"

namespace velorn::app::agent::jobs {
namespace credentials_wipe_test {

// The service at the network boundary, answering the credentials request with `body`.
struct CredentialsService final : core::net::HttpClient {
    std::function<std::string()> body;
    core::ctx::Pending<Result<core::net::HttpResponse>> send(core::net::HttpRequest) override { return {}; }
    Result<core::net::HttpResponse> perform(core::net::HttpRequest) override {
        core::net::HttpResponse reply;
        reply.status = 200;
        reply.body = body();
        return reply;
    }
};

TEST(AgentJobCredentials, NoCopyOfThePasswordStaysOnceTheRecordGoes) {
    const struct {
        const char* name;
        const char* before;
        const char* after;
    } cases[] = {
        {"object", R"({"connectionData":{"host":"db.example","password":")", R"("},"id":7})"},
        {"text holding JSON", R"({"connectionData":"{\"host\":\"db.example\",\"password\":\")", R"(\"}","id":7})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::MaskedSecret password(48);
        {
            auto http = std::make_shared<CredentialsService>();
            http->body = [&] { return password.around(c.before, c.after); };
            const core::sync::SyncClient client(http, "https://api.velorn.test", {});
            auto record = agent_fetch_job_credentials(client, true, "job-1");
            ASSERT_TRUE(record) << record.error().text();
            ASSERT_EQ(conn_field_str(*record, "host"), "db.example");
            // Read in place: a copy the test made would count.
            EXPECT_EQ(record->data.at("password").get_ref<const std::string&>().size(), password.size());
        }
        EXPECT_EQ(password.freed_copies_in_memory(), 0u);
    }
}

}  // namespace credentials_wipe_test
}  // namespace velorn::app::agent::jobs
