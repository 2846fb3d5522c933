// The default MainThread::run_waiting: a call answered when its work runs, and one that waits ended as
// soon as the exit begins, whether before it posts or while it waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "shell/include/app_loop.hpp"

namespace velorn::shell {
namespace {

using namespace std::chrono_literals;

// A loop whose posted work runs when the test says so.
class TestLoop final : public MainThread {
  public:
    void post(std::function<void()> fn) override {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(fn));
        m_changed.notify_all();
    }
    bool is_current() const override { return false; }
    bool exit_begun() const override { return m_exiting.load(); }

    void begin_exit() {
        m_exiting.store(true);
        wake_waiting_calls();
    }
    // Waits for the first posted work and runs it, when `run`; false when none came.
    bool take_posted(bool run) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, 30s, [&] { return !m_posted.empty(); })) return false;
        auto fn = std::move(m_posted.front());
        m_posted.pop_front();
        lock.unlock();
        if (run) fn();
        return true;
    }
    std::size_t posted() {
        std::lock_guard lock(m_mutex);
        return m_posted.size();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_posted;
    std::atomic<bool> m_exiting{false};
};

TEST(MainThread, AWaitingCallEndsWhenItsWorkRunsOrTheExitBegins) {
    enum class Then { run, exit };
    const struct {
        Then then;
        Waited waited;
        bool ran;
    } cases[] = {{Then::run, Waited::answered, true}, {Then::exit, Waited::exiting, false}};
    for (const auto& c : cases) {
        TestLoop loop;
        std::atomic<bool> ran{false};
        auto waited = std::async(std::launch::async, [&] { return loop.run_waiting([&] { ran = true; }, 60s); });
        if (c.then == Then::run) {
            ASSERT_TRUE(loop.take_posted(true));
        } else {
            ASSERT_TRUE(loop.take_posted(false));  // posted, so the call waits
            loop.begin_exit();
        }
        ASSERT_EQ(waited.wait_for(20s), std::future_status::ready) << "the call waited on";
        EXPECT_EQ(waited.get(), c.waited);
        EXPECT_EQ(ran.load(), c.ran);
    }
    // Once the exit has begun a call posts nothing and ends at once.
    TestLoop loop;
    loop.begin_exit();
    EXPECT_EQ(loop.run_waiting([] {}, 60s), Waited::exiting);
    EXPECT_EQ(loop.posted(), 0u);
}

}  // namespace
}  // namespace velorn::shell
