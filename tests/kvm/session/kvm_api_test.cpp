// The KVM API request step against the stand-in service: credentials, replies to values or codes,
// the service's error text cleaned, the time limit, the rate-limit scopes and Retry-After.

#include <gtest/gtest.h>

#include "tests/kvm/session/kvm_api_fixture.hpp"

namespace kvm_api_test {
namespace {

TEST_F(KvmApi, SendsTheThreeCredentials) {
    ASSERT_TRUE(request(a, "GET", "/api/kvm/sessions?live=1"));
    const json log = service().requests();
    ASSERT_FALSE(log.empty());
    const json& headers = log.back()["headers"];
    EXPECT_EQ(headers.value("authorization", ""), "Bearer tok-a");
    EXPECT_EQ(headers.value("x-sync-device", ""), "11");
    EXPECT_EQ(headers.value("x-sync-key", ""), "key-tok-a");
}

struct ReplyCase {
    const char* name;
    json fault;
    std::optional<json> value;
    std::string code;
};

class KvmApiReplies : public KvmApi, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(KvmApiReplies, MapsTheReply) {
    const ReplyCase& c = GetParam();
    json rule = c.fault;
    rule["path"] = "/api/kvm/sessions/abc";
    service().set_faults(rule);
    auto result = request(a, "GET", "/api/kvm/sessions/abc");
    if (c.value) {
        ASSERT_TRUE(result) << result.error().code;
        EXPECT_EQ(*result, *c.value);
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
    }
}

const ReplyCase k_reply_cases[] = {
    {"NotFoundEmpty", {{"status", 404}}, {}, "server_unavailable"},
    {"NotFoundWithCode", {{"status", 404}, {"body", {{"error", "no_session"}}}}, {}, "no_session"},
    {"Unauthorized", {{"status", 401}}, {}, "unauthorized"},
    {"Forbidden", {{"status", 403}}, {}, "forbidden"},
    {"Conflict", {{"status", 409}}, {}, "conflict"},
    {"ConflictWithCode", {{"status", 409}, {"body", {{"error", "version_conflict"}}}}, {}, "version_conflict"},
    {"ServerError", {{"status", 500}, {"body", {{"error", "daily_cap"}}}}, {}, "daily_cap"},
    {"OtherStatus", {{"status", 418}}, {}, "server_error"},
    {"EmptyErrorText", {{"status", 400}, {"body", {{"error", ""}}}}, {}, "server_error"},
    {"LongErrorText", {{"status", 400}, {"body", {{"error", std::string(33, 'a')}}}}, {}, "error"},
    {"LongestPlainCode", {{"status", 400}, {"body", {{"error", std::string(32, 'a')}}}}, {}, std::string(32, 'a')},
    {"ControlCharacters", {{"status", 400}, {"body", {{"error", "bad\r\nX-Injected: 1"}}}}, {}, "error"},
    {"Html", {{"status", 400}, {"body", {{"error", "<script>alert(1)</script>"}}}}, {}, "error"},
    {"NonAscii", {{"status", 400}, {"body", {{"error", "hata_ç"}}}}, {}, "error"},
    {"Blank", {{"status", 400}, {"body", {{"error", "a b"}}}}, {}, "error"},
    {"NumericError", {{"status", 500}, {"body", {{"error", 5}}}}, {}, "server_error"},
    {"MalformedErrorBody", {{"status", 502}, {"malformed", true}}, {}, "server_error"},
    {"EmptyOk", {{"status", 200}}, json(nullptr), ""},
    {"NoContent", {{"status", 204}}, json(nullptr), ""},
    {"MalformedOk", {{"status", 200}, {"malformed", true}}, json(nullptr), ""},
    {"OkWithErrorMember", {{"status", 200}, {"body", {{"error", "daily_cap"}}}}, json{{"error", "daily_cap"}}, ""},
    {"Dropped", {{"drop", true}}, {}, "network"},
};

INSTANTIATE_TEST_SUITE_P(Replies, KvmApiReplies, ::testing::ValuesIn(k_reply_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(KvmApi, ASlowServiceTimesOut) {
    EXPECT_EQ(core::grants::ApiContext{}.timeout, 20s);  // the product's limit; the case waits a shorter one
    a.timeout = 1500ms;
    service().set_faults({{"path", "/api/kvm/devices"}, {"delayMs", 60'000}});
    const auto started = std::chrono::steady_clock::now();
    auto result = request(a, "GET", "/api/kvm/devices");
    service().release_delays();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
}

// Every form of Retry-After, and the back-off it sets on its scope only.
TEST_F(KvmApi, RetryAfterFormsSetTheBackOff) {
    const struct {
        json retry_after;  // null: no header
        int secs;
    } cases[] = {
        {"7", 7},         {"0", 1},    {"600", 120}, {"+7", 7},  {" 9 ", 9},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 5}, {"-3", 5}, {"  ", 5}, {"+", 5}, {"1.5", 5}, {"7 8", 5}, {"0x10", 5},
        {"99999999999999999999999", 5}, {"\t8\t", 8}, {nullptr, 5},
    };
    for (const auto& c : cases) {
        limiter = std::make_shared<core::link::api::RateLimiter>();
        a.limiter = limiter;
        json rule = {{"path", "/api/kvm/sessions"}, {"status", 429}, {"times", 1}};
        if (!c.retry_after.is_null()) rule["retryAfter"] = c.retry_after;
        service().set_faults(rule);
        auto first = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().code, "rate_limited");
        service().clear_requests();
        // Held back locally until the back-off has passed; other scopes go out.
        clock.advance(std::chrono::seconds(c.secs) - 1ms);
        auto held = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
        ASSERT_FALSE(held) << c.retry_after;
        EXPECT_EQ(held.error().code, "rate_limited") << c.retry_after;
        EXPECT_EQ(logged("/api/kvm/sessions"), 0u) << c.retry_after;
        EXPECT_TRUE(request(a, "GET", "/api/kvm/sessions?live=1")) << c.retry_after;
        clock.advance(1ms);
        auto after = request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}});
        ASSERT_TRUE(after) << c.retry_after << " " << after.error().code;
        auto ended = run_on_core(core::kvm::session::kvm_api_end_session(a, (*after)["sessionId"].get<std::string>(), "done"));
        EXPECT_TRUE(ended);
    }
}

TEST_F(KvmApi, TheLocalBudgetStopsWritesBeforeTheNetwork) {
    test::capture_log();
    service().set_faults({{"method", "PUT"}, {"path", "/api/kvm/devices/self"}, {"status", 200}, {"body", json::object()}});
    for (int i = 0; i < 54; ++i) ASSERT_TRUE(request(a, "PUT", "/api/kvm/devices/self", json::object())) << i;
    service().clear_requests();
    auto refused = request(a, "PUT", "/api/kvm/devices/self", json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "rate_limited");
    EXPECT_EQ(logged("/api/"), 0u);
    EXPECT_GE(test::count_in(test::logged_text(), "kvm: kvm-write yerel hız sınırı"), 1u);
    EXPECT_TRUE(request(a, "GET", "/api/kvm/sessions?live=1"));  // reads have a budget of their own
}

}  // namespace
}  // namespace kvm_api_test
