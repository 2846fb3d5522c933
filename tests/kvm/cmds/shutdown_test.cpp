// The KVM's part of the exit against the stand-in: live sessions ended with "shutdown" within the
// bound (a slow service leaves the rest recorded for the next start), nothing asked while signed out
// or with nothing live, a failed end kept, and the whole part run once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/kvm/shutdown.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/grants/api_context.hpp"
#include "core/src/kvm/session/live_sessions.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/service_fixture.hpp"

namespace kvm_shutdown_test {
namespace {

using namespace velorn;
using nlohmann::json;

constexpr std::int64_t k_me = 31;

class KvmExit : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users({{"token", "tok-x"}, {"userId", 8}});
        service().add_users({{"device", std::to_string(k_me)}, {"key", "key-x"}, {"userId", 8}});
        auto http = service().client();
        ASSERT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url(), "tok-x", k_me, "key-x", *http);
        ASSERT_TRUE(made);
        made->limiter = std::make_shared<core::link::api::RateLimiter>();
        client = *made;
        kvm = h.app().states().get<app::kvm::KvmShared>();
        ASSERT_TRUE(kvm);
        for (const char* id : {"aa-1", "aa-2", "aa-3"}) {
            auto added = service().call("POST", "/__test/kvm/sessions",
                                        json{{"sessionId", id}, {"fromDeviceId", k_me}, {"toDeviceId", 40},
                                             {"state", "live"}}.dump());
            ASSERT_TRUE(added && added->status == 200);
            ASSERT_TRUE(kvm->live().save(id));
        }
        service().clear_requests();
    }

    std::function<Result<core::kvm::session::KvmApiClient>()> client_fn() {
        return [this] {
            ++clients_made;
            return Result<core::kvm::session::KvmApiClient>(client);
        };
    }

    std::vector<std::string> deletes() const {
        std::vector<std::string> out;
        for (const auto& r : service().requests())
            if (r["method"] == "DELETE") {
                out.push_back(r["path"].get<std::string>().substr(std::string("/api/kvm/sessions/").size()));
                EXPECT_EQ(r["json"], (json{{"reason", "shutdown"}}));
            }
        return out;
    }

    test::AppHarness h;
    std::shared_ptr<app::kvm::KvmShared> kvm;
    core::kvm::session::KvmApiClient client;
    int clients_made = 0;
};

TEST_F(KvmExit, ASlowServiceLeavesTheRestForTheNextStart) {
    service().set_faults({{"method", "DELETE"}, {"path", "/api/kvm/sessions/aa-2"}, {"delayMs", 60'000}});
    app::kvm::kvm_exit(h.app(), client_fn(), std::chrono::seconds(4));
    // Returned while the second end was still held by the service.
    EXPECT_EQ(core::kvm::session::kvm_live_read(kvm->dir()), (std::vector<std::string>{"aa-2", "aa-3"}));
    EXPECT_EQ(deletes(), (std::vector<std::string>{"aa-1", "aa-2"}));
    service().release_delays();
}

TEST_F(KvmExit, AFailedEndStaysRecorded) {
    service().set_faults({{"method", "DELETE"}, {"path", "/api/kvm/sessions/aa-1"}, {"status", 500},
                          {"body", {{"error", "server_error"}}}});
    app::kvm::kvm_exit(h.app(), client_fn());
    EXPECT_EQ(deletes(), (std::vector<std::string>{"aa-1", "aa-2", "aa-3"}));
    EXPECT_EQ(core::kvm::session::kvm_live_read(kvm->dir()), (std::vector<std::string>{"aa-1"}));
    // Once per process: a second exit asks nothing.
    service().clear_requests();
    app::kvm::kvm_exit(h.app(), client_fn());
    EXPECT_TRUE(deletes().empty());
    EXPECT_EQ(clients_made, 1);
}

TEST_F(KvmExit, SignedOutOrNothingLiveAsksNothing) {
    app::kvm::kvm_exit(h.app(), [] { return Result<core::kvm::session::KvmApiClient>(fail("not_ready")); });
    EXPECT_TRUE(deletes().empty());
    EXPECT_EQ(core::kvm::session::kvm_live_read(kvm->dir()), (std::vector<std::string>{"aa-1", "aa-2", "aa-3"}));

    test::AppHarness other;
    auto idle = other.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(idle);
    bool captured = true;
    app::kvm::KvmInputHooks input;
    input.capture_stop = [&] { captured = false; };
    idle->set_input_hooks(input);
    app::kvm::kvm_exit(other.app(), client_fn());
    EXPECT_FALSE(captured);  // input capture stopped
    EXPECT_EQ(clients_made, 0);
    EXPECT_TRUE(deletes().empty());
}

}  // namespace
}  // namespace kvm_shutdown_test
