// The controller's one-shot service tasks against the stand-in: which ends keep a session in the live
// record, the busy end and the denied reject, and a refused control request reported after its id left
// the in-flight list.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/kvm/session/session_tasks.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/service_fixture.hpp"

namespace kvm_session_tasks_test {
namespace {

using namespace velorn;
using nlohmann::json;

constexpr std::int64_t k_me = 51;

class KvmSessionTasks : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users({{"token", "tok-t"}, {"userId", 9}});
        service().add_users({{"device", std::to_string(k_me)}, {"key", "key-t"}, {"userId", 9}});
        auto http = service().client();
        ASSERT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url(), "tok-t", k_me, "key-t", *http);
        ASSERT_TRUE(made);
        base = *made;
    }

    // A client with a limiter of its own: one test's 429 does not hold the next back.
    Result<core::kvm::session::KvmApiClient> client() const {
        auto c = base;
        c.limiter = std::make_shared<core::link::api::RateLimiter>();
        return c;
    }

    void add_session(const std::string& id, std::int64_t from, std::int64_t to, const char* state) const {
        auto added = service().call("POST", "/__test/kvm/sessions",
                                    json{{"sessionId", id}, {"fromDeviceId", from}, {"toDeviceId", to},
                                         {"state", state}, {"announce", false}}.dump());
        ASSERT_TRUE(added && added->status == 200);
    }

    std::vector<json> sent(const std::string& method) const {
        std::vector<json> out;
        for (const auto& r : service().requests())
            if (r["method"] == method && r["path"].get<std::string>().starts_with("/api/kvm/sessions")) out.push_back(r);
        return out;
    }

    core::kvm::session::KvmApiClient base;
};

TEST_F(KvmSessionTasks, AnEndKeepsTheSessionRecordedOnlyAfterPassingFailures) {
    const struct {
        const char* name;
        json fault;  // null: none
        bool cleared;
    } cases[] = {
        {"Ended", nullptr, true},
        {"RateLimited", {{"status", 429}}, false},
        {"Dropped", {{"drop", true}}, false},
        {"ServerError", {{"status", 500}, {"body", {{"error", "server_error"}}}}, true},
        {"Unknown", {{"status", 404}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().clear_faults();
        add_session("ee-1", k_me, 60, "live");
        if (!c.fault.is_null()) {
            json rule = c.fault;
            rule["method"] = "DELETE";
            rule["path"] = "/api/kvm/sessions/ee-1";
            service().set_faults(rule);
        }
        service().clear_requests();
        std::vector<std::string> cleared;
        test::core_task::run(core::kvm::session::kvm_end_session_task(client(), "ee-1", "peer lost\n",
                                                             [&](const std::string& id) { cleared.push_back(id); }));
        // (a dropped connection may be tried again by the HTTP client)
        ASSERT_FALSE(sent("DELETE").empty());
        EXPECT_EQ(sent("DELETE")[0]["json"], (json{{"reason", "error"}}));  // not a plain code
        EXPECT_EQ(cleared, c.cleared ? std::vector<std::string>{"ee-1"} : std::vector<std::string>{});
    }
    // Without a client nothing is asked and nothing cleared.
    service().clear_requests();
    bool touched = false;
    test::core_task::run(core::kvm::session::kvm_end_session_task(fail("not_ready"), "ee-1", "user",
                                                         [&](const std::string&) { touched = true; }));
    EXPECT_FALSE(touched);
    EXPECT_TRUE(sent("DELETE").empty());
}

TEST_F(KvmSessionTasks, BusyEndAndDeniedReject) {
    add_session("bb-1", 60, k_me, "pending");
    add_session("dd-1", 60, k_me, "pending");
    service().clear_requests();
    test::core_task::run(core::kvm::session::kvm_end_busy_task(client(), "bb-1"));
    test::core_task::run(core::kvm::session::kvm_reject_denied_task(client(), "dd-1"));
    test::core_task::run(core::kvm::session::kvm_reject_denied_task(fail("not_ready"), "dd-1"));
    ASSERT_EQ(sent("DELETE").size(), 1u);
    EXPECT_EQ(sent("DELETE")[0]["json"], (json{{"reason", "busy"}}));
    ASSERT_EQ(sent("POST").size(), 1u);
    EXPECT_EQ(sent("POST")[0]["path"], "/api/kvm/sessions/dd-1/reject");
    EXPECT_EQ(sent("POST")[0]["json"], (json{{"reason", "denied"}}));
}

TEST_F(KvmSessionTasks, ARefusedRequestIsLoggedAndReported) {
    test::capture_log();
    add_session("cc-1", 60, k_me, "pending");
    std::vector<std::string> order;
    core::kvm::session::ControlRequestEnv env;
    env.client = [this] { return client(); };
    test::core_task::run(core::kvm::session::kvm_control_request_task(
        env, "cc-1", json{{"controllerKeyFingerprint", 5}}, true,
        [&](Result<core::kvm::session::IncomingControl> r) { order.push_back(r ? "accepted" : "refused " + r.error().code); }));
    EXPECT_EQ(order, (std::vector<std::string>{"refused busy"}));
    EXPECT_NE(test::logged_text().find("kvm: gelen istek cc-1 reddedildi: busy"), std::string::npos);
    ASSERT_EQ(sent("POST").size(), 1u);
    EXPECT_EQ(sent("POST")[0]["json"], (json{{"reason", "busy"}}));
}

TEST(KvmRequestFingerprint, OnlyAText) {
    EXPECT_EQ(core::kvm::session::kvm_request_fingerprint(json{{"controllerKeyFingerprint", "ab"}}), "ab");
    EXPECT_EQ(core::kvm::session::kvm_request_fingerprint(json{{"controllerKeyFingerprint", ""}}), "");
    EXPECT_FALSE(core::kvm::session::kvm_request_fingerprint(json{{"controllerKeyFingerprint", 5}}));
    EXPECT_FALSE(core::kvm::session::kvm_request_fingerprint(json{{"controllerKeyFingerprint", nullptr}}));
    EXPECT_FALSE(core::kvm::session::kvm_request_fingerprint(json::object()));
    EXPECT_FALSE(core::kvm::session::kvm_request_fingerprint(json::array()));
}

}  // namespace
}  // namespace kvm_session_tasks_test
