#pragma once
// The stand-in service set up for agent jobs: a user with a token and a registered device, one saved
// PostgreSQL-like connection per test, the dialogs answered by `m_allow`.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/dispatch.hpp"
#include "core/src/net/http.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::app::agent::jobs::agent_service {

using nlohmann::json;
namespace net = core::net;

inline constexpr const char* k_token = "agent-token";
inline constexpr const char* k_device = "501";
inline constexpr const char* k_key = "agent-device-key";
inline constexpr const char* k_secret = "s3cret-pass";

// Connection ids differ per test: session grants live for the process.
inline std::atomic<std::int64_t> next_connection{9100};

class AgentServiceTest : public velorn::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().reset();
        service().add_users(json::array({json{{"token", k_token}, {"userId", 1}},
                                         json{{"device", k_device}, {"key", k_key}, {"userId", 1}}}));
        auto http = service().client();
        ASSERT_TRUE(http) << http.error().text();
        m_http = *http;
        fresh_connection();
        m_services.client = [this] {
            return core::sync::sync_http_client({service().base_url(), core::secret_store::SecretText(k_token), std::stoll(k_device), k_key}, m_http,
                                                service().domain());
        };
        m_services.device_registered = true;
        m_services.ask_read = [this](const confirm::ConfirmTexts& t) {
            m_read_asked.push_back(t);
            return m_allow;
        };
        m_services.ask_job = [this](const nlohmann::ordered_json& data) {
            m_job_asked.push_back(data);
            return m_allow;
        };
    }

    // The test's saved connection, under an id no earlier test used (so with no session grant yet).
    void fresh_connection() {
        m_conn = next_connection++;
        control("POST", "/__test/device-agent/connections",
                json{{std::to_string(m_conn), {{"host", "db.example"}, {"port", 5432}, {"username", "app"},
                                               {"database", "shop"}, {"dbType", "postgresql"}, {"password", k_secret}}}});
    }

    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto reply = service().call(method, path, body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(reply) << path;
        return reply ? json::parse(reply->body, nullptr, false) : json();
    }

    AgentJob job(const std::string& id, const std::string& kind, json args, std::optional<json> credentials = {}) {
        json open{{"connectionId", m_conn}};
        if (credentials) open["credentials"] = *credentials;
        control("POST", "/__test/device-agent/jobs", json{{id, open}});
        AgentJob j;
        j.job_id = id;
        j.kind = kind;
        j.connection_id = m_conn;
        j.connection_name = "Shop";
        j.args = std::move(args);
        return j;
    }

    json results() { return control("GET", "/__test/device-agent/results"); }

    // The last status body the service got for the job.
    json last_result(const std::string& id) {
        json last;
        for (const auto& r : results())
            if (r["jobId"] == id) last = r["body"];
        return last;
    }

    int credential_requests() {
        int n = 0;
        for (const auto& r : service().requests())
            if (r["path"].get<std::string>().ends_with("/credentials")) ++n;
        return n;
    }

    std::shared_ptr<net::HttpClient> m_http;
    std::int64_t m_conn = 0;
    DispatchServices m_services;
    bool m_allow = true;
    std::vector<confirm::ConfirmTexts> m_read_asked;
    std::vector<nlohmann::ordered_json> m_job_asked;
};

}  // namespace velorn::app::agent::jobs::agent_service
