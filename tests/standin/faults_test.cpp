#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/src/base/json_strict.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test {
namespace {

using nlohmann::json;

class StandInFaults : public ServiceTest {};

TEST_F(StandInFaults, AnswerInPlaceOfTheEndpoint) {
    struct Case {
        const char* name;
        json rule;
        long status;
        std::string retry_after;
        json body;  // null: no body
    };
    const Case cases[] = {
        {"status with Retry-After and body",
         {{"path", "/api/health"}, {"status", 429}, {"retryAfter", 7}, {"body", {{"error", "rate_limited"}}}},
         429,
         "7",
         {{"error", "rate_limited"}}},
        {"Retry-After alone",
         {{"path", "/api/health"}, {"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         503,
         "Wed, 21 Oct 2015 07:28:00 GMT",
         nullptr},
        {"body alone", {{"path", "/api/health"}, {"body", {1, 2}}}, 200, "", {1, 2}},
        {"status alone", {{"path", "/api/health"}, {"status", 500}}, 500, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().set_faults(c.rule);
        auto reply = service().call("GET", "/api/health");
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->header("Retry-After"), c.retry_after);
        if (c.body.is_null()) {
            EXPECT_EQ(reply->body, "");
        } else {
            EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(parse_json(reply->body).value_or(json()), c.body);
        }
    }
}

TEST_F(StandInFaults, MalformedBodyNeverParses) {
    for (const json& rule : {json{{"path", "/api/health"}, {"malformed", true}},
                             json{{"path", "/api/health"}, {"malformed", true}, {"body", json::object()}},
                             json{{"path", "/api/health"},
                                  {"malformed", true},
                                  {"status", 201},
                                  {"body", {{"items", {1, 2, 3}}}}}}) {
        SCOPED_TRACE(rule.dump());
        service().set_faults(rule);
        auto reply = service().call("GET", "/api/health");
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->status, rule.value("status", 200));
        EXPECT_EQ(reply->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_FALSE(reply->body.empty());
        EXPECT_FALSE(parse_json(reply->body)) << reply->body;
    }
}

TEST_F(StandInFaults, DropClosesTheConnectionWithoutAnswer) {
    service().set_faults({{"path", "/api/health"}, {"drop", true}});
    auto reply = service().call("GET", "/api/health");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "dropped") << reply.error().text();

    const json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["dropped"], true);
    EXPECT_FALSE(log[0].contains("status"));
}

TEST_F(StandInFaults, DelayHoldsTheAnswerBackThenLetsTheEndpointAnswer) {
    service().set_faults({{"path", "/api/health"}, {"delayMs", 60000}, {"times", 1}});
    HttpsRequest impatient = service().prepare("GET", "/api/health");
    impatient.timeout = std::chrono::milliseconds(500);
    auto reply = https_request(impatient);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "timeout") << reply.error().text();

    service().set_faults({{"path", "/api/health"}, {"delayMs", 50}});
    reply = service().call("GET", "/api/health");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"ok": true})");
}

// A release ends the delays under way, not later ones.
TEST_F(StandInFaults, AReleaseEndsTheDelaysUnderWayOnly) {
    service().set_faults({{"path", "/api/health"}, {"delayMs", 60000}});
    std::optional<Result<HttpsReply>> held;
    std::thread caller([&] { held = service().call("GET", "/api/health"); });
    for (int i = 0; i < 500 && service().requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(service().requests().size(), 1u);
    service().release_delays();
    caller.join();
    ASSERT_TRUE(held && *held) << (held ? held->error().text() : "no answer");
    EXPECT_EQ((*held)->status, 200);
    EXPECT_EQ((*held)->body, R"({"ok": true})");

    HttpsRequest impatient = service().prepare("GET", "/api/health");
    impatient.timeout = std::chrono::milliseconds(500);
    auto reply = https_request(impatient);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "timeout") << reply.error().text();
    service().release_delays();
}

// A held cut sends the head and the first bytes, then nothing more while the line stays open; a release
// ends the hold, and the connection closes with the body still short.
TEST_F(StandInFaults, AHeldCutStallsMidBodyUntilARelease) {
    service().set_faults({{"path", "/api/health"}, {"cut", {{"send", 10}, {"length", 4000}, {"hold", true}}}});
    HttpsRequest impatient = service().prepare("GET", "/api/health");
    impatient.timeout = std::chrono::milliseconds(500);
    auto reply = https_request(impatient);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "timeout") << reply.error().text();

    service().clear_requests();
    std::optional<Result<HttpsReply>> held;
    std::thread caller([&] { held = service().call("GET", "/api/health"); });
    for (int i = 0; i < 500 && service().requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(service().requests().size(), 1u);
    service().release_delays();
    caller.join();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(*held) << "a body of 10 of its 4000 bytes was taken whole";
}

TEST_F(StandInFaults, TimesLimitsTheRuleThenTheEndpointAnswers) {
    service().set_faults({{"path", "/api/health"}, {"status", 503}, {"times", 2}});
    std::vector<long> statuses;
    for (int i = 0; i < 3; ++i) {
        auto reply = service().call("GET", "/api/health");
        ASSERT_TRUE(reply) << reply.error().text();
        statuses.push_back(reply->status);
    }
    EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200}));
}

TEST_F(StandInFaults, MatchesByMethodAndExactPathOrPrefix) {
    struct Case {
        const char* name;
        json rule;
        const char* method;
        const char* path;
        bool faulted;
    };
    const Case cases[] = {
        {"prefix", {{"path", "/api/*"}}, "GET", "/api/health", true},
        {"prefix elsewhere", {{"path", "/storage/*"}}, "GET", "/api/health", false},
        {"exact is not a prefix", {{"path", "/api"}}, "GET", "/api/health", false},
        {"method matches, any case",
         {{"path", "/api/health"}, {"method", "get"}},
         "GET",
         "/api/health",
         true},
        {"other method", {{"path", "/api/health"}, {"method", "POST"}}, "GET", "/api/health", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json rule = c.rule;
        rule["status"] = 418;
        service().set_faults(rule);
        auto reply = service().call(c.method, c.path);
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->status, c.faulted ? 418 : 200);
    }
}

TEST_F(StandInFaults, FirstMatchingRuleApplies) {
    service().set_faults(json::array(
        {{{"path", "/api/health"}, {"status", 401}, {"times", 1}}, {{"path", "/api/*"}, {"status", 502}}}));
    std::vector<long> statuses;
    for (int i = 0; i < 2; ++i) {
        auto reply = service().call("GET", "/api/health");
        ASSERT_TRUE(reply) << reply.error().text();
        statuses.push_back(reply->status);
    }
    EXPECT_EQ(statuses, (std::vector<long>{401, 502}));
}

TEST_F(StandInFaults, InvalidRulesAreRefusedWhole) {
    service().set_faults({{"path", "/api/health"}, {"status", 500}});
    const json invalid[] = {
        {{"status", 500}},
        {{"path", "api/health"}},
        {{"path", "/api/health"}, {"status", 99}},
        {{"path", "/api/health"}, {"delayMs", -1}},
        {{"path", "/api/health"}, {"times", 0}},
        {{"path", "/api/health"}, {"drop", "yes"}},
        {{"path", "/api/health"}, {"sttaus", 500}},
        json::array({{{"path", "/api/x"}}, {{"path", 5}}}),
        "rules",
    };
    for (const json& rules : invalid) {
        SCOPED_TRACE(rules.dump());
        auto reply = service().call("POST", "/__test/faults", rules.dump());
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(parse_json(reply->body).value_or(json())["error"], "invalid_fault");
    }
    // The earlier rule still holds.
    auto reply = service().call("GET", "/api/health");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
}

TEST_F(StandInFaults, ClearRemovesEveryRule) {
    service().set_faults({{"path", "/api/*"}, {"status", 500}});
    service().clear_faults();
    auto reply = service().call("GET", "/api/health");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace velorn::test
