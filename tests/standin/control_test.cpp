#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test {
namespace {

using nlohmann::json;

class StandInControl : public ServiceTest {};

Result<HttpsReply> whoami(const StandInService& service, const std::vector<std::string>& headers) {
    HttpsRequest request = service.prepare("GET", "/__test/whoami");
    request.headers = headers;
    return https_request(request);
}

TEST_F(StandInControl, IdentifiesCallersByTokenOrDeviceKey) {
    service().reset();
    service().add_users(
        json::array({{{"token", "tok-7"}, {"userId", 7}},
                     {{"device", "dev-7"}, {"key", "key-7"}, {"userId", 7}},
                     {{"token", "tok-8"}, {"device", "dev-8"}, {"key", "key-8"}, {"userId", 8}}}));
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        json who;  // null: refused with 401
    };
    const Case cases[] = {
        {"token", {"Authorization: Bearer tok-7"}, {{"userId", 7}, {"token", "tok-7"}, {"device", nullptr}}},
        {"device key",
         {"X-Sync-Device: dev-7", "X-Sync-Key: key-7"},
         {{"userId", 7}, {"token", nullptr}, {"device", "dev-7"}}},
        {"token and device of one user",
         {"Authorization: Bearer tok-7", "X-Sync-Device: dev-7", "X-Sync-Key: key-7"},
         {{"userId", 7}, {"token", "tok-7"}, {"device", "dev-7"}}},
        {"token and device of two users",
         {"Authorization: Bearer tok-7", "X-Sync-Device: dev-8", "X-Sync-Key: key-8"},
         nullptr},
        {"unknown token", {"Authorization: Bearer tok-9"}, nullptr},
        {"other scheme", {"Authorization: Basic dG9rLTc="}, nullptr},
        {"wrong device key", {"X-Sync-Device: dev-7", "X-Sync-Key: key-8"}, nullptr},
        {"device without key", {"X-Sync-Device: dev-7"}, nullptr},
        {"token with its user's device id",
         {"Authorization: Bearer tok-7", "X-Sync-Device: dev-7"},
         {{"userId", 7}, {"token", "tok-7"}, {"device", "dev-7"}}},
        {"token with another user's device id", {"Authorization: Bearer tok-7", "X-Sync-Device: dev-8"}, nullptr},
        {"token with an unknown device id", {"Authorization: Bearer tok-7", "X-Sync-Device: dev-9"}, nullptr},
        {"nothing", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = whoami(service(), c.headers);
        ASSERT_TRUE(reply) << reply.error().text();
        if (c.who.is_null()) {
            EXPECT_EQ(reply->status, 401);
            EXPECT_EQ(parse_json(reply->body).value_or(json()), (json{{"error", "unauthorized"}}));
        } else {
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(parse_json(reply->body).value_or(json()), c.who);
        }
    }
}

TEST_F(StandInControl, InvalidUsersAreRefusedWhole) {
    service().reset();
    const json invalid[] = {
        {{"token", "t"}},
        {{"userId", 1}},
        {{"userId", "1"}, {"token", "t"}},
        {{"userId", 1}, {"device", "d"}},
        json::array({{{"userId", 1}, {"token", "kept-not"}}, {{"userId", 2}}}),
    };
    for (const json& users : invalid) {
        SCOPED_TRACE(users.dump());
        auto reply = service().call("POST", "/__test/users", users.dump());
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->status, 400);
    }
    auto reply = whoami(service(), {"Authorization: Bearer kept-not"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
}

TEST_F(StandInControl, ResetForgetsCallersRulesAndLog) {
    service().add_users({{"token", "tok-1"}, {"userId", 1}});
    service().set_faults({{"path", "/api/*"}, {"status", 500}});
    ASSERT_TRUE(service().call("GET", "/api/health"));

    service().reset();

    auto faults = service().call("GET", "/__test/faults");
    ASSERT_TRUE(faults);
    EXPECT_EQ(parse_json(faults->body).value_or(json()), json::array());
    EXPECT_EQ(service().requests(), json::array());
    auto who = whoami(service(), {"Authorization: Bearer tok-1"});
    ASSERT_TRUE(who);
    EXPECT_EQ(who->status, 401);
    auto health = service().call("GET", "/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace velorn::test
