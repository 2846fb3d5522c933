#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/service_fixture.hpp"

namespace velorn::test {
namespace {

using nlohmann::json;

class StandInRequestLog : public ServiceTest {};

TEST_F(StandInRequestLog, RecordsEachRequestWithItsParts) {
    HttpsRequest post = service().prepare("POST", "/api/things?kind=a&kind=b&limit=5");
    post.headers = {"Content-Type: application/json", "Authorization: Bearer tok-1", "X-Sync-Device: dev-1"};
    post.body = R"({"name": "n", "items": [1, 2]})";
    ASSERT_TRUE(https_request(post));

    HttpsRequest put = service().prepare("PUT", "/storage/blob");
    put.headers = {"Content-Type: application/octet-stream"};
    put.body = std::string(3000, '\x01');
    ASSERT_TRUE(https_request(put));

    ASSERT_TRUE(service().call("GET", "/api/health"));

    const json log = service().requests();
    ASSERT_EQ(log.size(), 3u) << log.dump(2);

    const json& first = log[0];
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(first["path"], "/api/things");
    EXPECT_EQ(first["query"], (json{{"kind", "a"}, {"limit", "5"}}));
    EXPECT_EQ(first["rawQuery"], "kind=a&kind=b&limit=5");
    EXPECT_EQ(first["headers"]["authorization"], "Bearer tok-1");
    EXPECT_EQ(first["headers"]["x-sync-device"], "dev-1");
    EXPECT_EQ(first["json"], (json{{"name", "n"}, {"items", {1, 2}}}));
    EXPECT_EQ(first["bodySize"], post.body.size());
    EXPECT_EQ(first["status"], 404);
    EXPECT_TRUE(first["time"].is_number_integer());

    const json& second = log[1];
    EXPECT_EQ(second["method"], "PUT");
    EXPECT_EQ(second["bodySize"], 3000);
    EXPECT_FALSE(second.contains("json"));

    EXPECT_EQ(log[2]["path"], "/api/health");
    EXPECT_EQ(log[2]["status"], 200);
}

TEST_F(StandInRequestLog, InvalidJsonBodyIsMarkedNotParsed) {
    HttpsRequest post = service().prepare("POST", "/api/things");
    post.headers = {"Content-Type: application/json"};
    post.body = R"({"name": )";
    ASSERT_TRUE(https_request(post));

    const json log = service().requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(log[0].contains("json"));
    EXPECT_EQ(log[0]["jsonInvalid"], true);
}

TEST_F(StandInRequestLog, ClearEmptiesItAndControlCallsStayOut) {
    ASSERT_TRUE(service().call("GET", "/api/health"));
    service().set_faults(json::array());
    ASSERT_EQ(service().requests().size(), 1u);

    service().clear_requests();
    EXPECT_EQ(service().requests(), json::array());
}

}  // namespace
}  // namespace velorn::test
