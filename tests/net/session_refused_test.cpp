#include "core/src/net/session_refused.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/src/net/body_pipe.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::core::net {
namespace {

// The shared client's wrapping over a real client to the stand-in: the observer hears of the 401s to
// requests that carried a bearer token, by any road of the client, and of nothing else.
class SessionRefused : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        auto made = make_http_client(o);
        ASSERT_TRUE(made) << made.error().text();
        client = refusal_watching_client(std::move(*made));
        set_session_refused_observer([this] { ++told; });
    }
    void TearDown() override {
        set_session_refused_observer({});
        client.reset();
        ServiceTest::TearDown();
    }

    std::shared_ptr<HttpClient> client;
    std::atomic<int> told{0};
};

TEST_F(SessionRefused, OnlyARefusedBearerTokenIsTold) {
    struct Case {
        const char* what;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        bool tells;
    };
    const std::vector<Case> cases = {
        {"a session token refused", 401, {{"Authorization", "Bearer tok-1"}}, true},
        {"the scheme's name in another case", 401, {{"authorization", "bEARER tok-1"}}, true},
        {"a session token taken", 200, {{"Authorization", "Bearer tok-1"}}, false},
        {"a session token without the right", 403, {{"Authorization", "Bearer tok-1"}}, false},
        {"a device's key refused", 401, {{"X-Sync-Device", "5"}, {"X-Sync-Key", "k"}}, false},
        {"another scheme refused", 401, {{"Authorization", "Kvm ticket"}}, false},
        {"no credentials", 401, {}, false},
    };
    for (const auto& c : cases) {
        for (const char* road : {"sent", "performed", "streamed"}) {
            SCOPED_TRACE(std::string(c.what) + " (" + road + ")");
            told = 0;
            HttpRequest r;
            r.url = service().base_url() + "/__test/http/status/" + std::to_string(c.status);
            r.headers = c.headers;
            Result<HttpResponse> answer = fail("join", "none");
            if (road == std::string_view("performed")) {
                answer = client->perform(std::move(r));
            } else if (road == std::string_view("sent")) {
                auto joined = client->send(std::move(r)).join();
                ASSERT_TRUE(joined);
                answer = std::move(*joined);
            } else {
                // The shared client passes a streamed exchange on to the client it wraps.
                auto pipe = std::make_shared<BodyPipe>();
                auto joined = send_piped(*client, std::move(r), pipe, false).join();
                ASSERT_TRUE(joined);
                answer = std::move(*joined);
                auto head = pipe->wait_head();
                ASSERT_TRUE(head) << head.error().text();
                EXPECT_EQ(head->status, c.status);
                for (;;) {
                    auto piece = pipe->next_chunk();
                    ASSERT_TRUE(piece) << piece.error().text();
                    if (!*piece) break;
                }
            }
            ASSERT_TRUE(answer) << answer.error().text();
            EXPECT_EQ(answer->status, c.status) << "the feature gets the answer as it came";
            EXPECT_EQ(told.load(), c.tells ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace velorn::core::net
