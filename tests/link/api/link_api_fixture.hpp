#pragma once
// A link API client against the stand-in service, with its own rate limiter and a test clock.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/api/client.hpp"
#include "core/src/link/api/request.hpp"
#include "core/src/link/api/sessions.hpp"
#include "core/src/net/http.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::link::api {

inline constexpr const char* k_token = "token-user-7";

inline void PrintTo(const LinkApiError& e, std::ostream* os) {
    *os << "{" << e.code << ", " << e.session_id.value_or("<none>") << ", " << e.status << "}";
}

// Runs a coroutine on the core runtime and waits for it.
template <class T>
T run(boost::asio::awaitable<T> task) {
    auto joined = ctx::core_spawn(std::move(task)).join();
    if (!joined) throw std::runtime_error(joined.error().what);
    return std::move(*joined);
}

class LinkApiTest : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users({{"token", k_token}, {"userId", 7}});
        net::HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        auto http = net::make_http_client(o);
        ASSERT_TRUE(http) << http.error().text();
        auto made = link_api_client(ctx::ServiceAccess{service().base_url(), k_token, {}, {}},
                                    std::shared_ptr<net::HttpClient>(std::move(*http)));
        ASSERT_TRUE(made);
        client = std::move(*made);
        client.clock = &clock;
        client.limiter = limiter;
    }

    // The logged requests to paths under `prefix`.
    std::vector<nlohmann::json> logged(const std::string& prefix = "/api/") const {
        std::vector<nlohmann::json> out;
        for (const auto& entry : service().requests())
            if (entry["path"].get<std::string>().starts_with(prefix)) out.push_back(entry);
        return out;
    }

    nlohmann::json buckets() const {
        auto reply = service().call("GET", "/__test/link/buckets");
        EXPECT_TRUE(reply);
        return reply ? nlohmann::json::parse(reply->body) : nlohmann::json();
    }

    // A pending session created through the service.
    SessionCreated create_session(std::int64_t peer = 42) {
        auto created = run(link_api_create_session(client, peer));
        EXPECT_TRUE(created) << (created ? "" : created.error().code);
        return created ? *created : SessionCreated{};
    }

    test::TestClock clock;
    std::shared_ptr<RateLimiter> limiter = std::make_shared<RateLimiter>();
    LinkApiClient client;
};

}  // namespace velorn::core::link::api
