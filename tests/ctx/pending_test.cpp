#include "core/src/ctx/pending.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velorn::core::ctx
