#include "core/src/kvm/ctl/main_loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace main_loop_test {

using namespace std::chrono_literals;

TEST(KvmMainLoop, EventsRunInPostingOrderAndRepliesArrive) {
    testing::CtlFixture f;
    std::vector<std::string> order;
    std::mutex m;
    KvmLoop loop(std::move(f.ctl));
    for (int i = 0; i < 50; ++i) {
        loop.post(ev::Resume{std::nullopt, [&, i](std::optional<std::string> r) {
                                 std::lock_guard lock(m);
                                 order.push_back(std::to_string(i) + (r ? *r : ""));
                             }});
    }
    std::promise<nlohmann::ordered_json> status;
    ASSERT_TRUE(
        loop.post(ev::StatusQuery{[&](nlohmann::ordered_json j) { status.set_value(std::move(j)); }}));
    auto answer = status.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answer.get()["sessions"].empty());
    std::lock_guard lock(m);
    ASSERT_EQ(order.size(), 50U);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(KvmMainLoop, TicksRunAndShutdownEndsTheLoop) {
    testing::CtlFixture f;
    std::mutex m;
    std::condition_variable cv;
    int quarters = 0;
    auto shared = f.shared;
    KvmLoop loop(std::move(f.ctl), [&] {
        std::lock_guard lock(m);
        ++quarters;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return quarters >= 2; }));
    }
    loop.stop();
    EXPECT_FALSE(loop.post(ev::Refresh{}));
    EXPECT_FALSE(shared->capture_ref());  // the shutdown stopped the capture
}

TEST(KvmMainLoop, AQueryPostedAfterTheEndIsDroppedUnanswered) {
    testing::CtlFixture f;
    KvmLoop loop(std::move(f.ctl));
    loop.stop();
    bool answered = false;
    EXPECT_FALSE(loop.post(ev::StatusQuery{[&](nlohmann::ordered_json) { answered = true; }}));
    EXPECT_FALSE(answered);
}

}  // namespace main_loop_test
}  // namespace velorn::core::kvm::ctl
