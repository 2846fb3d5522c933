#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/src/db/sql_pool.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::db {
namespace sql_pool_test {

using namespace std::chrono_literals;

// A connection that counts itself and can be told to fail its test or its reset.
struct Counters {
    std::atomic<int> made{0};
    std::atomic<int> closed{0};
    std::atomic<bool> ping_ok{true};
    std::atomic<bool> reset_ok{true};
};

class FakeConn final : public SqlConn {
  public:
    explicit FakeConn(Counters& c) : m_c(c), m_id(++c.made) {}
    ~FakeConn() override { ++m_c.closed; }
    Result<void> query_rows(std::string_view, const std::vector<nlohmann::json>&, RowSink&) override { return {}; }
    Result<std::uint64_t> execute(std::string_view, const std::vector<nlohmann::json>&) override { return m_id; }
    Result<std::uint64_t> run_script(std::string_view) override { return 0; }
    bool ping() override { return m_c.ping_ok; }
    bool reset() override { return m_c.reset_ok; }
    Backslashes backslashes() const override { return Backslashes::Plain; }

  private:
    Counters& m_c;
    int m_id;
};

class SqlPoolTest : public ::testing::Test {
  protected:
    Counters counters;
    test::TestClock clock;

    std::shared_ptr<SqlPool> pool(std::chrono::milliseconds acquire = 5000ms) {
        PoolOptions o;
        o.acquire_timeout = acquire;
        o.clock = &clock;
        return SqlPool::create([this]() -> Result<std::unique_ptr<SqlConn>> { return std::make_unique<FakeConn>(counters); },
                               o);
    }
    static std::uint64_t id_of(SqlPool::Lease& l) { return *l->execute("", {}); }
};

TEST_F(SqlPoolTest, AtMostThreeAndAFourthTimesOut) {
    auto p = pool(100ms);
    auto a = p->acquire(), b = p->acquire(), c = p->acquire();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(counters.made, 3);
    auto d = p->acquire();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "pool timed out while waiting for an open connection");
    EXPECT_EQ(p->size(), 3u);
}

TEST_F(SqlPoolTest, ReusesIdleConnectionsAndRetiresOldOnes) {
    auto p = pool();
    { auto a = p->acquire(); ASSERT_TRUE(a); EXPECT_EQ(id_of(*a), 1u); }
    { auto a = p->acquire(); ASSERT_TRUE(a); EXPECT_EQ(id_of(*a), 1u); }
    clock.advance(601s);  // idle too long
    { auto a = p->acquire(); ASSERT_TRUE(a); EXPECT_EQ(id_of(*a), 2u); }
    EXPECT_EQ(counters.closed, 1);
    clock.advance(1200s);
    {
        auto a = p->acquire();  // idle 1200 s: retired
        ASSERT_TRUE(a);
        EXPECT_EQ(id_of(*a), 3u);
        clock.advance(1801s);  // too old when it comes back: closed, not kept
    }
    EXPECT_EQ(counters.closed, 3);
    EXPECT_EQ(p->size(), 0u);
}

TEST_F(SqlPoolTest, FailedTestOrResetReplacesTheConnection) {
    auto p = pool();
    { auto a = p->acquire(); }
    counters.ping_ok = false;
    { auto a = p->acquire(); ASSERT_TRUE(a); EXPECT_EQ(id_of(*a), 2u); }
    counters.ping_ok = true;
    counters.reset_ok = false;
    { auto a = p->acquire(); }
    EXPECT_EQ(p->size(), 0u);
    EXPECT_EQ(counters.closed, 2);
}

TEST_F(SqlPoolTest, WaitersAreServedInArrivalOrder) {
    auto p = pool();
    std::vector<std::optional<SqlPool::Lease>> held;
    for (int i = 0; i < 3; ++i) held.emplace_back(std::move(*p->acquire()));
    std::mutex m;
    std::vector<int> order;
    std::vector<SqlPool::Lease> served;  // waiters keep theirs: each returned connection serves one
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            auto l = p->acquire();
            ASSERT_TRUE(l);
            std::lock_guard lock(m);
            order.push_back(i);
            served.push_back(std::move(*l));
        });
        // The next waiter starts only once this one is queued.
        while (p->waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
    }
    // One connection at a time comes back; each goes to the oldest waiter.
    for (std::size_t k = 1; k <= 3; ++k) {
        held[k - 1].reset();
        while (true) {
            {
                std::lock_guard lock(m);
                if (order.size() == k) break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    served.clear();
}

TEST_F(SqlPoolTest, CloseWaitsForLentConnectionsAndFailsWaiters) {
    auto p = pool();
    std::vector<SqlPool::Lease> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::move(*p->acquire()));
    auto waiter = std::async(std::launch::async, [&] { return p->acquire(); });
    while (p->waiting() != 1) std::this_thread::sleep_for(1ms);
    std::atomic<bool> closed{false};
    auto closer = std::async(std::launch::async, [&] {
        p->close();
        closed = true;
    });
    auto w = waiter.get();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "attempted to acquire a connection on a closed pool");
    EXPECT_FALSE(closed);  // three connections are still lent
    held.pop_back();
    held.pop_back();
    EXPECT_FALSE(closed);
    held.clear();
    closer.get();
    EXPECT_EQ(counters.closed, 3);
    EXPECT_EQ(p->acquire().error().text(), "attempted to acquire a connection on a closed pool");
    p->close();  // again: nothing to wait for
}

}  // namespace sql_pool_test
}  // namespace velorn::core::db
