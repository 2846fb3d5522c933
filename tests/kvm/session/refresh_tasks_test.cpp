// The controller's refreshes against the stand-in: the device list fetched only once the delay passed
// on the clock (a test clock here, moved by the test), a failed fetch leaving the stored list alone,
// and the layout reload's spacing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/kvm/session/refresh_tasks.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace kvm_refresh_tasks_test {
namespace {

using namespace velorn;
using namespace std::chrono_literals;
using nlohmann::json;

class KvmRefresh : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users({{"token", "tok-r"}, {"userId", 2}});
        service().add_users({{"device", "81"}, {"key", "key-r"}, {"userId", 2}});
        auto http = service().client();
        ASSERT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url(), "tok-r", 81, "key-r", *http);
        ASSERT_TRUE(made);
        made->limiter = std::make_shared<core::link::api::RateLimiter>();
        client = *made;
        auto set = service().call("POST", "/__test/grants/devices", json::array({{{"deviceId", 81}, {"name", "me"}}}).dump());
        ASSERT_TRUE(set && set->status == 200);
        service().clear_requests();
    }

    std::size_t list_reads() const {
        std::size_t n = 0;
        for (const auto& r : service().requests())
            if (r["path"] == "/api/kvm/devices") ++n;
        return n;
    }

    core::kvm::session::KvmApiClient client;
    test::TestClock clock;
};

TEST_F(KvmRefresh, TheListIsFetchedOnceTheDelayPassed) {
    std::vector<json> stored;
    auto task = core::ctx::core_spawn(core::kvm::session::kvm_devices_refresh_task(
        [this] { return Result<core::kvm::session::KvmApiClient>(client); }, [&](std::vector<json> list) { stored = std::move(list); },
        clock, core::kvm::session::k_devices_refresh_delay));
    EXPECT_FALSE(task.is_ready());
    clock.advance(1499ms);
    EXPECT_EQ(list_reads(), 0u);
    clock.advance(1ms);
    auto done = task.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    EXPECT_EQ(list_reads(), 1u);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["deviceId"], 81);

    // A failed fetch or no client: false, the stored list untouched.
    service().set_faults({{"path", "/api/kvm/devices"}, {"status", 500}});
    EXPECT_FALSE(test::core_task::run(core::kvm::session::kvm_devices_refresh_task(
        [this] { return Result<core::kvm::session::KvmApiClient>(client); }, [&](std::vector<json>) { stored.clear(); }, clock, 0ms)));
    EXPECT_FALSE(test::core_task::run(core::kvm::session::kvm_devices_refresh_task(
        [] { return Result<core::kvm::session::KvmApiClient>(fail("not_ready")); }, [&](std::vector<json>) { stored.clear(); },
        clock, 0ms)));
    EXPECT_EQ(stored.size(), 1u);
}

TEST_F(KvmRefresh, LayoutReload) {
    auto load = [](core::kvm::session::KvmApiClient c) -> boost::asio::awaitable<Result<json>> {
        co_return co_await core::kvm::session::kvm_api_request(c, "GET", "/api/kvm/devices/self/layout", std::nullopt);
    };
    auto got = test::core_task::run(core::kvm::session::kvm_layout_reload_task(
        [this] { return Result<core::kvm::session::KvmApiClient>(client); }, load, clock, 0ms));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (json{{"version", 0}, {"layout", nullptr}}));
    service().set_faults({{"path", "/api/kvm/devices/self/layout"}, {"status", 500}});
    EXPECT_FALSE(test::core_task::run(core::kvm::session::kvm_layout_reload_task(
        [this] { return Result<core::kvm::session::KvmApiClient>(client); }, load, clock, 0ms)));

    const auto now = clock.now();
    EXPECT_EQ(core::kvm::session::kvm_layout_reload_delay(std::nullopt, now), 0ms);
    EXPECT_EQ(core::kvm::session::kvm_layout_reload_delay(now - 1s, now), 2000ms);
    EXPECT_EQ(core::kvm::session::kvm_layout_reload_delay(now - 3s, now), 0ms);
    EXPECT_EQ(core::kvm::session::kvm_layout_reload_delay(now + 1s, now), 3000ms);
}

}  // namespace
}  // namespace kvm_refresh_tasks_test
