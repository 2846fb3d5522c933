#include "core/src/ctx/pending.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velorn::core::ctx {
namespace {

TEST(Pending, FirstAnswerWinsAndEveryWaiterSeesIt) {
    Completer<int> c;
    auto p = c.pending();
    int seen_by_callback = 0;
    p.on_ready([&](const Joined<int>& v) { seen_by_callback = v.value(); });
    std::thread t([c = std::move(c)]() mutable {
        c.set(7);
        c.set(8);  // ignored
    });
    EXPECT_EQ(p.join().value(), 7);
    t.join();
    EXPECT_EQ(seen_by_callback, 7);
    int late = 0;
    p.on_ready([&](const Joined<int>& v) { late = v.value(); });  // runs at once
    EXPECT_EQ(late, 7);
}

TEST(Pending, DroppedProducerCancels) {
    Pending<bool> p;
    {
        Completer<bool> c;
        p = c.pending();
    }
    ASSERT_FALSE(p.join());
    EXPECT_EQ(p.join().error().kind, JoinError::Kind::Cancelled);
}

// A bounded wait ends with the answer, a cancel being one, or at its bound without one. The answer
// comes while the wait runs with an hour's bound: a missed wake-up would hold the test past its time-out.
TEST(Pending, BoundedWaitEndsAtTheAnswerOrItsBound) {
    using namespace std::chrono_literals;
    Completer<void> unanswered;
    const auto silent = unanswered.pending();
    EXPECT_FALSE(silent.wait_for(20ms));
    EXPECT_FALSE(silent.is_ready());

    Completer<void> later;
    const auto answered = later.pending();
    std::thread t([c = std::move(later)]() mutable { c.set(); });
    EXPECT_TRUE(answered.wait_for(1h));
    t.join();
    EXPECT_TRUE(answered.wait_for(0ms));
    EXPECT_TRUE(answered.join().has_value());

    Pending<void> cancelled;
    {
        Completer<void> dropped;
        cancelled = dropped.pending();
    }
    EXPECT_TRUE(cancelled.wait_for(0ms));
    EXPECT_FALSE(cancelled.join().has_value());
}

}  // namespace
}  // namespace velorn::core::ctx
