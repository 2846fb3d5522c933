// `agent_run_job` through the command table: main window only, the record checked before anything
// starts, null at once, then the job's events.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/src/sync/sync_feature.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::app::agent::jobs {
namespace command_test {

using nlohmann::json;

std::vector<json> agent_events(test::AppHarness& h) {
    std::vector<json> out;
    for (const auto& e : h.shell().emitted_named("agent:job")) out.push_back(json::parse(e.payload));
    return out;
}

TEST(AgentCommand, RunJobAnswersAtOnceFromTheMainWindowOnly) {
    test::AppHarness h;
    const std::string job = R"({"job":{"jobId":"c1","kind":"db_drop","connectionName":"prod"}})";
    EXPECT_FALSE(h.call("agent_run_job", job, "pip-core").resolved);
    for (const char* bad : {R"({})", R"({"job":{"jobId":"c2","kind":"k","timeoutSeconds":-1}})",
                            R"({"job":{"jobId":7,"kind":"k"}})"}) {
        const auto r = h.call("agent_run_job", bad);
        EXPECT_FALSE(r.resolved) << bad;
        EXPECT_NE(r.json.find("job"), std::string::npos) << bad << ": " << r.json;
    }
    EXPECT_TRUE(agent_events(h).empty());

    EXPECT_EQ(h.call("agent_run_job", job).json, "null");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (agent_events(h).size() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the job never ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto events = agent_events(h);
    EXPECT_EQ(events[0]["status"], "running");
    EXPECT_EQ(events[0]["label"], "Asistan: bağlantı'da iş yapıyor");  // no saved connection, not "prod"
    EXPECT_EQ(events[0]["connectionName"], "");
    EXPECT_EQ(events[1]["status"], "error");
    EXPECT_EQ(events[1]["error"], "Bilinmeyen iş: db_drop");
}

TEST(AgentCommand, IdentityAndHubCredentialOfAnUnregisteredDevice) {
    test::AppHarness h;
    // The jobs and the device switch read the sync feature's own state.
    auto feature = h.app().states().get<sync::SyncFeature>();
    ASSERT_TRUE(feature);
    EXPECT_EQ(h.app().states().get<core::sync::SyncState>().get(), &feature->state());
    EXPECT_EQ(h.call("agent_identity").json, "null");
    EXPECT_FALSE(h.call("agent_hub_credential", "{}", "pip-core").resolved);
    EXPECT_EQ(h.call("agent_hub_credential").json, "null");
    const std::string put = R"({"deviceId":5,"body":{"enabled":true,"allowAllConnections":true}})";
    EXPECT_FALSE(h.call("agent_device_put", put, "pip-core").resolved);
    // Signed out, the sync client cannot be made: its error is the answer, before the device check.
    const auto r = h.call("agent_device_put", put);
    EXPECT_FALSE(r.resolved);
    EXPECT_NE(r.json.find("not_ready"), std::string::npos) << r.json;
    EXPECT_FALSE(h.call("agent_device_put", R"({"deviceId":"5","body":{}})").resolved);
}

}  // namespace command_test
}  // namespace velorn::app::agent::jobs
