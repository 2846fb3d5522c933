#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/net/service_address.hpp"
#include "core/src/sync/records.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/sync/server_errors.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::core::sync {
namespace {

net::HttpResponse answer(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    for (auto& [k, v] : headers) r.headers.emplace(k, v);
    return r;
}

TEST(SyncErrors, MessagesOfFailedAnswers) {
    const std::string long_text(300, 'x');
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {503, "<html><body>down</body></html>", "Sunucuya şu an ulaşılamıyor (HTTP 503), birazdan tekrar denenecek"},
        {503, R"({"error":"maintenance"})", "maintenance"},
        {500, "<!doctype html><p>x", "Sunucu hatası (HTTP 500)"},
        {404, "  <!DOCTYPE HTML>", "Sunucu hatası (HTTP 404)"},
        {400, "", "Sunucu hatası (HTTP 400)"},
        {400, " \n\t", "Sunucu hatası (HTTP 400)"},
        {400, "oops <BODY>", "Sunucu hatası (HTTP 400)"},
        {400, long_text, "HTTP 400: " + long_text.substr(0, 160)},
        {400, R"({"error":{"a":1}})", std::string("HTTP 400: ") + R"({"error":{"a":1}})"},
        {429, R"({"error":""})", ""},
        {418, " çay", "HTTP 418:  çay"},
        {400, R"({"error":")" + std::string(600, 'e') + "\"}", std::string(500, 'e')},
    };
    for (const auto& c : cases) EXPECT_EQ(sync_error_message(c.status, c.body), c.text) << c.body;
    // Characters, not bytes.
    const std::string wide(200, 'x');
    std::string turkish;
    for (int i = 0; i < 200; ++i) turkish += "ş";
    EXPECT_EQ(sync_error_message(400, turkish), "HTTP 400: " + turkish.substr(0, 320));
}

TEST(SyncErrors, FailuresCarryTheServicesCode) {
    const Error revoked = http_failure(answer(403, R"({"error":"device_revoked_or_unknown"})"));
    EXPECT_EQ(revoked.code, "device_revoked_or_unknown");
    EXPECT_EQ(revoked.text(), "device_revoked_or_unknown");
    EXPECT_EQ(http_failure(answer(500, "x")).code, "http_500");
    const Error sent = transport_failure(Error{"net:connect", "refused", {}, 0});
    EXPECT_TRUE(is_transport_failure(sent));
    EXPECT_EQ(sent.text(), "error sending request: net:connect: refused");
}

TEST(SyncErrors, RetryAfter) {
    EXPECT_EQ(parse_retry_after(" 45 "), 45u);
    EXPECT_EQ(parse_retry_after("+7"), 7u);
    EXPECT_EQ(parse_retry_after("0"), 0u);
    for (const char* bad : {"-1", "1.5", "0x10", "Wed, 21 Oct 2015 07:28:00 GMT", "", "+", "99999999999999999999"}) {
        EXPECT_FALSE(parse_retry_after(bad)) << bad;
    }
}

TEST(SyncErrors, RegisterErrors) {
    EXPECT_EQ(sync_register_error(answer(429, R"({"error":"too_many_requests"})", {{"retry-after", "30"}})),
              R"(too_many_requests:{"error":"too_many_requests","retryAfterSeconds":30})");
    EXPECT_EQ(sync_register_error(answer(429, R"({"retryAfterSeconds":5,"error":"too_many_requests","x":1})",
                                         {{"retry-after", "30"}})),
              R"(too_many_requests:{"retryAfterSeconds":30,"error":"too_many_requests","x":1})");
    EXPECT_EQ(sync_register_error(answer(403, R"({"error":"invalid_email_code","left":2})")),
              R"(invalid_email_code:{"error":"invalid_email_code","left":2})");
    EXPECT_EQ(sync_register_error(answer(403, R"({"error":"other"})")), "other");
    EXPECT_EQ(sync_register_error(answer(401, R"({"error":"invalid_email_code"})")), "invalid_email_code");
    EXPECT_EQ(sync_register_error(answer(403, "")), "Sunucu hatası (HTTP 403)");
}

TEST(SyncErrors, JsonBody) {
    EXPECT_EQ(sync_read_json_body(answer(404, "Not Found")).dump(), R"({"status":404,"body":null})");
    EXPECT_EQ(sync_read_json_body(answer(200, "[1,2]")).dump(), R"({"status":200,"body":[1,2]})");
}

TEST(SyncClient, ServiceHost) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://velorn.test", true},          {"https://api.velorn.test:8443/x", true},
        {"https://API.Velorn.TEST", true},      {"http://api.velorn.test", false},
        {"https://evilvelorn.test", false},     {"https://velorn.test.evil.com", false},
        {"https://u:p@api.velorn.test", false}, {"https://127.0.0.1", false},
        {"api.velorn.test", false},             {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_service_host(c.url, "velorn.test"), c.ok) << c.url;
}

TEST(SyncClient, CredentialsAndRefusals) {
    auto http = std::shared_ptr<net::HttpClient>();  // none needed to build or refuse
    EXPECT_EQ(sync_http_client({"http://api.velorn.test", secret_store::SecretText("t"), 1, "k"}, http, "velorn.test").error().code, "api_not_allowed");
    struct NoClient final : net::HttpClient {
        ctx::Pending<Result<net::HttpResponse>> send(net::HttpRequest) override { return {}; }
    };
    auto stub = std::make_shared<NoClient>();
    EXPECT_EQ(sync_http_client({"https://api.velorn.test", secret_store::SecretText(""), std::nullopt, std::nullopt}, stub, "velorn.test").error().code,
              "not_ready");
    EXPECT_EQ(sync_http_client({"", secret_store::SecretText("t"), std::nullopt, std::nullopt}, stub, "velorn.test").error().code, "not_ready");
    EXPECT_EQ(sync_http_client({"https://api.velorn.test", secret_store::SecretText("a\nb"), std::nullopt, std::nullopt}, stub, "velorn.test").error().code,
              "token");
    EXPECT_EQ(sync_http_client({"https://api.velorn.test", secret_store::SecretText("t"), 42, "k\x7f"}, stub, "velorn.test").error().code, "key");
    EXPECT_TRUE(sync_http_client({"https://api.velorn.test/", secret_store::SecretText("t"), 42, std::nullopt}, stub, "velorn.test"));
    EXPECT_EQ(sync_http_client({"https://api.velorn.test/", secret_store::SecretText("t"), 42, "k"}, stub, "velorn.test")->base(), "https://api.velorn.test");
}

// The engine trusts the configured service and nothing else: the product's own host by default, the
// stand-in only when it is the configured service.
TEST(SyncClient, EngineTrustsTheConfiguredService) {
    const net::ServiceAddress before = net::service_address();
    auto code_for = [](const std::string& base) {
        SyncState state;  // made after the setting changed: takes its domain
        auto client = state.client_for(ClientInputs{base, secret_store::SecretText("t"), std::nullopt, std::nullopt});
        return client ? std::string("ok") : client.error().code;
    };
    net::set_service_address(*net::service_address_from_url(net::k_product_service_url));
    EXPECT_EQ(code_for("https://api.velorn.test"), "api_not_allowed");
    EXPECT_EQ(code_for("https://api.velorn.app"), "not_ready");  // trusted; only the HTTP client is missing
    EXPECT_FALSE(is_service_host("https://api.velorn.test"));
    net::set_service_address(*net::service_address_from_url("https://api.velorn.test:8443"));
    EXPECT_EQ(code_for("https://api.velorn.test:8443"), "not_ready");
    EXPECT_EQ(code_for("https://api.velorn.app"), "api_not_allowed");
    EXPECT_TRUE(is_service_host("https://files.velorn.test"));
    net::set_service_address(before);
}

TEST(SyncRecords, ChangeFeed) {
    auto empty = read_changes_response(R"({"seq":5,"more":false,"changes":[]})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->seq, 5);
    EXPECT_FALSE(empty->more);
    auto minimal = read_changes_response(R"({"seq":1,"more":true,"changes":[
        {"id":-3,"deviceId":2,"path":"a","kind":"file","seq":1,"hash":null,"extra":{"n":[1]}}]})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    const NodeChange& c = minimal->changes.at(0);
    EXPECT_EQ(c.id, -3);
    EXPECT_FALSE(c.version_id || c.size || c.hash || c.author_device_id || c.is_deleted || c.has_conflict);

    struct Bad {
        const char* body;
        const char* reason;
    };
    // The error names the answer and what was wrong with it, never a text of the answer.
    constexpr const char* k_form = "the change feed page is not of the expected form";
    const Bad bad[] = {
        {R"({"seq":1,"more":false,"changes":[{"id":1.0,"deviceId":2,"path":"a","kind":"f","seq":1}]})", k_form},
        {R"({"seq":1,"more":false,"changes":[{"id":1e3,"deviceId":2,"path":"a","kind":"f","seq":1}]})", k_form},
        {R"({"seq":1,"more":false,"changes":[{"id":"7","deviceId":2,"path":"a","kind":"f","seq":1}]})", k_form},
        {R"({"seq":1,"more":false,"changes":[{"id":1,"deviceId":2,"path":"a","kind":"f","seq":1,"isDeleted":null}]})",
         k_form},
        {R"({"seq":1,"more":false,"changes":[{"id":1,"deviceId":2,"kind":"f","seq":1}]})", k_form},
        {R"({"seq":1,"seq":2,"more":false,"changes":[]})", "the change feed page repeats a field"},
        {R"({"seq":1,"more":false,"changes":[]} {})", "the change feed page is not JSON"},
        {R"([])", k_form},
        {"", "the change feed page is not JSON"},
    };
    for (const auto& b : bad) {
        auto r = read_changes_response(b.body);
        ASSERT_FALSE(r) << b.body;
        EXPECT_EQ(r.error().code, "decode");
        EXPECT_EQ(r.error().text(), std::string("error decoding response body: ") + b.reason) << b.body;
    }
}

TEST(SyncRecords, CommitAnswersAndLists) {
    auto r = read_commit_response(R"({"seq":9,"results":[{"path":"a","status":"missing_blocks"},
        {"path":"b","status":"ok","nodeId":1,"versionId":null,"missingBlocks":["x"]}]})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->results[0].missing_blocks);
    EXPECT_FALSE(r->results[1].version_id);
    EXPECT_FALSE(read_commit_response(R"({"seq":9})"));
    EXPECT_FALSE(read_commit_response(R"({"seq":1,"results":[{"path":"a","status":"ok","missingBlocks":[1]}]})"));
    EXPECT_FALSE(parse_roots_response(R"({"roots":[]})"));
    EXPECT_TRUE(parse_roots_response(R"([{"localPath":"/a","relPath":"a","kind":"dir","mode":"rw","enabled":true}])"));
    EXPECT_FALSE(parse_mirrors_response(R"([{"sourceDeviceId":1,"sourcePath":""}])"));
}

}  // namespace
}  // namespace velorn::core::sync
