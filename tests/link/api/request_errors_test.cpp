#include <gtest/gtest.h>

#include "tests/link/api/link_api_fixture.hpp"

namespace velorn::core::link::api {
namespace {

using nlohmann::json;

struct ErrorCase {
    const char* name;
    json fault;  // merged into {"path": the probed path}
    // Expected outcome: a value (success) or an error.
    std::optional<json> value;
    std::string code;
    std::optional<std::string> session_id;
    std::uint16_t status = 0;
};

class LinkApiErrorTable : public LinkApiTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LinkApiErrorTable, MapsTheReply) {
    const ErrorCase& c = GetParam();
    const std::string path = "/api/link/sessions/abc-123";
    json rule = c.fault;
    rule["path"] = path;
    service().set_faults(rule);

    auto result = run(link_api_request(client, "GET", path, std::nullopt));
    if (c.value) {
        ASSERT_TRUE(result) << result.error().code;
        EXPECT_EQ(*result, *c.value);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().session_id, c.session_id);
        EXPECT_EQ(result.error().status, c.status);
    }
}

const ErrorCase k_cases[] = {
    {"BodyErrorWins", {{"status", 404}, {"body", {{"error", "session_gone"}}}}, {}, "session_gone", {}, 404},
    {"NotFound", {{"status", 404}}, {}, "not_found", {}, 404},
    {"Unauthorized", {{"status", 401}}, {}, "unauthorized", {}, 401},
    {"Forbidden", {{"status", 403}, {"body", {{"detail", "x"}}}}, {}, "forbidden", {}, 403},
    {"ConflictWithSession",
     {{"status", 409}, {"body", {{"error", "conflict"}, {"sessionId", "s-1"}}}}, {}, "conflict", "s-1", 409},
    {"NumericSessionIdIgnored",
     {{"status", 409}, {"body", {{"error", "busy"}, {"sessionId", 5}}}}, {}, "busy", {}, 409},
    {"ConflictByStatus", {{"status", 409}}, {}, "conflict", {}, 409},
    {"TooLarge", {{"status", 413}}, {}, "too_large", {}, 413},
    {"BadRequestCode", {{"status", 400}, {"body", {{"error", "bad_request"}}}}, {}, "bad_request", {}, 400},
    {"BadRequestEmpty", {{"status", 400}}, {}, "server_error", {}, 400},
    {"EmptyErrorText", {{"status", 400}, {"body", {{"error", ""}}}}, {}, "", {}, 400},
    {"NumericErrorIgnored", {{"status", 500}, {"body", {{"error", 5}}}}, {}, "server_error", {}, 500},
    {"ErrorInAnArrayIgnored", {{"status", 502}, {"body", json::array({"error"})}}, {}, "server_error", {}, 502},
    {"MalformedErrorBody", {{"status", 503}, {"malformed", true}}, {}, "server_error", {}, 503},
    {"TooManyNeverReadsTheBody",
     {{"status", 429}, {"body", {{"error", "other"}}}}, {}, "rate_limited", {}, 429},
    {"SuccessWithErrorMember", {{"status", 200}, {"body", {{"error", "x"}}}}, json{{"error", "x"}}, "", {}, 0},
    {"NoContent", {{"status", 204}}, json(nullptr), "", {}, 0},
    {"MalformedSuccess", {{"status", 200}, {"malformed", true}}, json(nullptr), "", {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Replies, LinkApiErrorTable, ::testing::ValuesIn(k_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(LinkApiTest, ASlowAnswerTimesOut) {
    client.timeout = std::chrono::milliseconds(300);
    service().set_faults({{"path", "/api/link/sessions/abc"}, {"delayMs", 5000}});
    auto result = run(link_api_request(client, "GET", "/api/link/sessions/abc", std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (LinkApiError{"timeout", {}, 0}));
}

TEST_F(LinkApiTest, ADroppedConnectionIsANetworkError) {
    service().set_faults({{"path", "/api/link/sessions/abc"}, {"drop", true}});
    auto result = run(link_api_request(client, "GET", "/api/link/sessions/abc", std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (LinkApiError{"network", {}, 0}));
}

TEST_F(LinkApiTest, ARefusedConnectionIsANetworkError) {
    client.base_url = "https://127.0.0.1:1";
    auto result = run(link_api_request(client, "GET", "/api/link/sessions/abc", std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (LinkApiError{"network", {}, 0}));
}

TEST_F(LinkApiTest, SendsTheBodyAsJsonWithNoOtherHeaders) {
    nlohmann::ordered_json body;
    body["b"] = 1;
    body["a"] = "x";
    auto result = run(link_api_request(client, "POST", "/api/link/sessions/abc/stats", body));
    ASSERT_FALSE(result);  // the stand-in knows no such session
    const auto log = logged();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(log[0]["headers"]["authorization"], std::string("Bearer ") + k_token);
    EXPECT_FALSE(log[0]["headers"].contains("x-sync-device"));
    EXPECT_EQ(log[0]["json"], json({{"b", 1}, {"a", "x"}}));
}

}  // namespace
}  // namespace velorn::core::link::api
