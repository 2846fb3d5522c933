#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/src/sync/quota.hpp"
#include "core/src/sync/state.hpp"
#include "core/src/sync/status.hpp"
#include "core/src/sync/throttle.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

using namespace std::chrono_literals;

TEST(SyncStatus, JsonFormInOrder) {
    SyncStatusRec s;
    EXPECT_EQ(status_json(s).dump(),
              R"({"state":"idle","queued":0,"transferring":null,"lastSyncAt":null,"error":null,"lastSeq":0})");
    s.state = "syncing";
    s.queued = 3;
    s.transferring = TransferRec{"report.pdf", 0.5f, "down"};
    s.last_seq = -4;
    EXPECT_EQ(status_json(s).dump(),
              R"({"state":"syncing","queued":3,"transferring":{"name":"report.pdf","progress":0.5,"dir":"down"},)"
              R"("lastSyncAt":null,"error":null,"lastSeq":-4})");
    s.transferring->progress = std::nanf("");
    EXPECT_TRUE(status_json(s)["transferring"]["progress"].is_null());
}

TEST(SyncStatus, QuotaRuleAndTransferNames) {
    SyncStatusRec s;
    apply_quota_status(s, true);
    EXPECT_EQ(s.state, "quota");
    EXPECT_EQ(s.error, "Alan dolu");
    apply_quota_status(s, false);
    EXPECT_EQ(s.state, "idle");
    EXPECT_FALSE(s.error);
    s.state = "syncing";
    apply_quota_status(s, true);
    EXPECT_EQ(s.state, "syncing");

    EXPECT_EQ(transfer_name("docs/report.pdf"), "report.pdf");
    EXPECT_EQ(transfer_name("docs/.."), "");
    EXPECT_EQ(transfer_name("docs/x/."), "x");
    EXPECT_EQ(transfer_name(""), "");
}

TEST(QuotaMarker, MarkedOnceAndCheckedAtOnce) {
    test::ManualClock clock;
    QuotaMarker q(clock);
    EXPECT_FALSE(q.check_due());
    q.mark();
    EXPECT_TRUE(q.active());
    EXPECT_TRUE(q.check_due());  // the first check is due in the next cycle
    EXPECT_FALSE(q.apply_check(10, 100));
    EXPECT_FALSE(q.check_due());
    clock.advance(299s);
    q.mark();  // a second refusal changes nothing
    EXPECT_FALSE(q.check_due());
    clock.advance(1s);
    EXPECT_TRUE(q.check_due());
    EXPECT_FALSE(q.apply_check(10, 100));  // same numbers: still full
    EXPECT_FALSE(q.apply_check(std::nullopt, std::nullopt));  // nothing known: only the time moves
    EXPECT_TRUE(q.active());
    EXPECT_TRUE(q.apply_check(10, std::nullopt));  // total went missing: changed
    EXPECT_FALSE(q.active());
}

TEST(Throttle, ReservesBackToBackSlots) {
    test::ManualClock clock;
    Throttle t(clock);
    EXPECT_EQ(t.reserve(4'194'304), 0ns);  // no limit
    t.set_limit_kbps(1000);
    EXPECT_EQ(t.reserve(4'194'304), 33'554'432'000ns);
    t.set_limit_kbps(0);  // lifts the limit and the reservation
    t.set_limit_kbps(8000);
    EXPECT_EQ(t.reserve(1'048'576), 1'048'576'000ns);
    EXPECT_EQ(t.reserve(1'048'576), 2'097'152'000ns);  // issued at the same moment: after the first
    clock.advance(10s);
    EXPECT_EQ(t.reserve(1'048'576), 1'048'576'000ns);  // idle time is not saved up
    EXPECT_EQ(t.reserve(0), 0ns);
    t.set_limit_kbps(1);
    t.reserve(1000);  // 8 s at the old rate
    t.set_limit_kbps(1000);
    EXPECT_GT(t.reserve(1000), 8s);  // a raised limit starts after the reservation made before it
}

class StateEvents : public ::testing::Test {
protected:
    test::ManualClock clock;
    test::EventLog events;
    std::unique_ptr<SyncState> state;
    void SetUp() override { state = std::make_unique<SyncState>(SyncStateOptions{&clock, events.emitter(), {}, {}, {}}); }
};

TEST_F(StateEvents, RevocationPublishesStatusThenRevokedAndStops) {
    state->with([](SyncRecord& r) { r.running = true; });
    state->quota().mark();
    on_device_revoked(*state);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"sync:status", "sync:device-revoked"}));
    const auto status = events.payloads("sync:status").at(0);
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["error"], "device_revoked");
    EXPECT_EQ(events.payloads("sync:device-revoked").at(0), nlohmann::json::object());
    EXPECT_FALSE(state->with([](SyncRecord& r) { return r.running; }));
}

TEST_F(StateEvents, PullDoneWhileStorageIsFullReadsQuota) {
    state->quota().mark();
    status_pull_done(*state, 42);
    const auto status = events.payloads("sync:status").at(0);
    EXPECT_EQ(status["state"], "quota");
    EXPECT_EQ(status["error"], "Alan dolu");
    EXPECT_EQ(status["lastSeq"], 42);
    EXPECT_EQ(status["lastSyncAt"].get<std::string>().size(), 20u);
}

TEST_F(StateEvents, PolicySwitchAndLimit) {
    set_sync_policy(*state, false, 0);
    EXPECT_TRUE(state->policy_disabled().load());
    EXPECT_EQ(state->throttle().limit_kbps(), 0u);
    set_sync_policy(*state, true, 256);
    EXPECT_FALSE(state->policy_disabled().load());
    EXPECT_EQ(state->throttle().limit_kbps(), 256u);
    EXPECT_TRUE(state->wake().wait_for(0s));  // the loop was woken
}

TEST_F(StateEvents, ASecondStartStartsNoSecondLoop) {
    EXPECT_TRUE(state->start_loop());
    EXPECT_FALSE(state->start_loop());
    state->with([](SyncRecord& r) { r.running = false; });
    EXPECT_TRUE(state->start_loop());  // a stopped loop may be started again
}

}  // namespace
}  // namespace velorn::core::sync
