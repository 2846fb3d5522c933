// The pure helpers that read transfer answers and name failures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/transfer/answers.hpp"
#include "core/src/transfer/redirect_rules.hpp"
#include "core/src/transfer/service_host.hpp"

namespace velorn::core::transfer {
namespace {

using json = nlohmann::json;

TEST(RetryAfter, WholeSecondsUpTo120) {
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"120", 120},   {" 7 ", 7},      {"\t+7", 7},       {"600", 120}, {"0", 0},
        {"-1", {}},     {"", {}},        {"+", {}},         {"-", {}},    {"5s", {}},
        {"1.5", {}},    {"Wed, 21 Oct 2015 07:28:00 GMT", {}}, {"18446744073709551616", {}},
        {"18446744073709551615", 120},   {"7\xC3\xA9", {}},
    };
    for (const auto& [value, want] : cases) {
        net::Headers h{{"retry-after", value}};
        EXPECT_EQ(parse_retry_after(h), want) << "value '" << value << "'";
    }
    EXPECT_EQ(parse_retry_after(net::Headers{}), std::nullopt);
}

TEST(AnswerCodes, ExactCodesInJsonObjects) {
    EXPECT_TRUE(is_buffer_full(R"({"error":"buffer_full"})"));
    EXPECT_FALSE(is_buffer_full(R"({"error":"Buffer_full"})"));
    EXPECT_FALSE(is_buffer_full("buffer_full"));
    EXPECT_EQ(upload_conflict_code(R"({"error":"merging"})"), "merging");
    EXPECT_EQ(upload_conflict_code(R"({"error":"already_completed"})"), "already_completed");
    EXPECT_EQ(upload_conflict_code(R"({"error":"other"})"), std::nullopt);
    EXPECT_TRUE(is_server_unavailable(503, R"({"error":"server_unavailable"})"));
    EXPECT_FALSE(is_server_unavailable(502, R"({"error":"server_unavailable"})"));
}

TEST(NetErrors, ThreeClasses) {
    EXPECT_EQ(classify_net_error(Error{"net:timeout", "after 600 s", {}, 0}), "net:timeout");
    EXPECT_EQ(classify_net_error(Error{"net:connect", "refused", {}, 0}), "net:connect");
    EXPECT_EQ(classify_net_error(Error{"net:other", "connection reset", {}, 0}), "net:other: connection reset");
}

TEST(ServerErrorText, MessageThenErrorThenStatus) {
    EXPECT_EQ(server_error_text(401, R"({"message":"oturum bitti","error":"x"})"), "oturum bitti");
    EXPECT_EQ(server_error_text(401, R"({"error":"expired"})"), "expired");
    EXPECT_EQ(server_error_text(401, R"({"message":5,"error":"x"})"), "HTTP 401");
    EXPECT_EQ(server_error_text(401, "<html>"), "HTTP 401");
    // A long message comes cut to its first 500 characters.
    const std::string long_text = "ç" + std::string(600, 'x');
    EXPECT_EQ(server_error_text(500, json{{"message", long_text}}.dump()), long_text.substr(0, 501));
    EXPECT_EQ(server_error_text(500, json{{"error", long_text}}.dump()), long_text.substr(0, 501));
}

TEST(HttpErrorDetail, CodeAndMessage) {
    auto [c1, m1] = http_error_detail(403, R"({"error":"no_access","message":"Erişim yok"})");
    EXPECT_EQ(c1, "no_access");
    EXPECT_EQ(m1, "Erişim yok");
    auto [c2, m2] = http_error_detail(403, R"({"error":"not allowed"})");
    EXPECT_EQ(c2, std::nullopt);
    EXPECT_EQ(m2, "not allowed");
    auto [c3, m3] = http_error_detail(500, "  <html>oops</html>");
    EXPECT_EQ(c3, std::nullopt);
    EXPECT_EQ(m3, "HTTP 500");
    auto [c4, m4] = http_error_detail(500, std::string(500, 'x'));
    EXPECT_EQ(m4, std::string(200, 'x'));
    auto [c5, m5] = http_error_detail(404, "");
    EXPECT_EQ(m5, "HTTP 404");
    const std::string long_text = "ç" + std::string(600, 'x');
    for (const char* member : {"message", "error"}) {
        auto [c6, m6] = http_error_detail(403, json{{member, long_text}}.dump());
        EXPECT_EQ(m6, long_text.substr(0, 501)) << member;
    }
    auto [c7, m7] = http_error_detail(403, json{{"error", "no_access"}, {"message", long_text}}.dump());
    EXPECT_EQ(c7, "no_access");
}

TEST(ContentRangeParse, StartAndTotal) {
    auto a = parse_content_range("bytes 0-99/100");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->start, 0u);
    EXPECT_EQ(a->total, 100u);
    auto b = parse_content_range("bytes 0-99/*");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->total, std::nullopt);
    EXPECT_FALSE(parse_content_range("bytes */100"));
    EXPECT_FALSE(parse_content_range("items 0-99/100"));
    EXPECT_FALSE(parse_content_range("bytes"));
}

TEST(ServiceHost, OnlyHttpsOnTheDomain) {
    const std::string d = "velorn.test";
    EXPECT_TRUE(is_service_host("https://velorn.test/x", d));
    EXPECT_TRUE(is_service_host("https://API.Velorn.Test:8443/x", d));
    EXPECT_FALSE(is_service_host("http://velorn.test/x", d));
    EXPECT_FALSE(is_service_host("https://evilvelorn.test/x", d));
    EXPECT_FALSE(is_service_host("https://velorn.test.evil.com/x", d));
    EXPECT_FALSE(is_service_host("https://u:p@velorn.test/x", d));
    EXPECT_FALSE(is_service_host("https://u@velorn.test/x", d));
    EXPECT_FALSE(is_service_host("velorn.test/x", d));
}

TEST(RedirectRules, FourWithinTheService) {
    const std::string d = "velorn.test";
    EXPECT_EQ(transfer_redirect_policy(4, "https://a.velorn.test/", d), RedirectStep::Follow);
    EXPECT_EQ(transfer_redirect_policy(5, "https://a.velorn.test/", d), RedirectStep::Stop);
    EXPECT_EQ(transfer_redirect_policy(1, "http://velorn.test/", d), RedirectStep::Stop);
    EXPECT_EQ(transfer_redirect_policy(1, "https://other.test/", d), RedirectStep::Stop);
    EXPECT_EQ(program_client_redirect_rule(4, "https://velorn.test/", d), RedirectStep::Follow);
    EXPECT_EQ(program_client_redirect_rule(5, "https://velorn.test/", d), RedirectStep::Fail);
    EXPECT_EQ(program_client_redirect_rule(1, "https://u@velorn.test/", d), RedirectStep::Stop);
    EXPECT_EQ(resolve_location("https://velorn.test/a/b", "../c"), "https://velorn.test/c");
}

}  // namespace
}  // namespace velorn::core::transfer
