#include "core/src/ctx/runtime.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/src/base/clock.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/ctx/app_runtimes.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/ctx/tunnel_runtime.hpp"

namespace velorn::core::ctx {
namespace {

namespace asio = boost::asio;

// Names of this process's threads as the kernel shows them.
std::multiset<std::string> os_thread_names() {
    std::multiset<std::string> names;
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    ::closedir(d);
    return names;
}

asio::awaitable<std::string> name_of_running_thread() { co_return current_thread_name(); }

TEST(CoreRuntime, FallbackIsBuiltOnFirstUseFromAPlainThread) {
    std::string ran_on;
    auto t = NamedThread::spawn("plain", [&] {
        auto joined = core_spawn(name_of_running_thread()).join();
        ran_on = joined.value();
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(ran_on, "velorn-core-rt");
    const auto names = os_thread_names();
    EXPECT_EQ(names.count("velorn-core-rt"), 2u);
    EXPECT_EQ(names.count("velorn-core-rt-"), 1u);  // the keeper; the kernel keeps 15 characters

    // A later installation changes nothing.
    std::string err;
    auto app_rt = Runtime::start({.thread_name = "velorn-rt", .workers = 1}, &err);
    ASSERT_TRUE(app_rt);
    const RuntimeHandle before = core_runtime_handle();
    set_core_runtime(app_rt->handle());
    EXPECT_TRUE(core_runtime_handle() == before);
    EXPECT_FALSE(core_runtime_handle() == app_rt->handle());
}

TEST(CoreRuntime, InstalledRuntimeWinsAndSecondInstallIsDropped) {
    std::string err;
    auto first = Runtime::start({.thread_name = "velorn-rt", .workers = 2}, &err);
    auto second = Runtime::start({.thread_name = "other-rt", .workers = 1}, &err);
    set_core_runtime(first->handle());
    set_core_runtime(second->handle());
    EXPECT_TRUE(core_runtime_handle() == first->handle());
    EXPECT_EQ(core_spawn(name_of_running_thread()).join().value(), "velorn-rt");
    EXPECT_EQ(os_thread_names().count("velorn-core-rt"), 0u);  // no fallback was built
}

TEST(CoreRuntime, SpawnFromInsideARuntimeStaysOnIt) {
    std::string err;
    auto shell_rt = Runtime::start({.thread_name = "velorn-rt", .workers = 2}, &err);
    // The slot holds the fallback, yet a task spawned from the shell runtime stays there.
    (void)core_runtime_handle();
    auto outer = spawn_on(shell_rt->handle(), []() -> asio::awaitable<std::string> {
        co_return (co_await async_join(core_spawn(name_of_running_thread()))).value();
    }());
    EXPECT_EQ(outer.join().value(), "velorn-rt");

    // A thread that entered a runtime counts as inside it.
    auto guard = shell_rt->handle().enter();
    EXPECT_EQ(core_spawn(name_of_running_thread()).join().value(), "velorn-rt");
}

TEST(CoreRuntime, ConcurrentFirstCallsBuildOneRuntime) {
    constexpr int k_threads = 16;
    std::latch start(k_threads);
    std::vector<RuntimeHandle> handles(k_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            handles[i] = core_runtime_handle();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& h : handles) EXPECT_TRUE(h == handles[0]);
    EXPECT_EQ(os_thread_names().count("velorn-core-rt-"), 1u);
}

// Unset, the link runtime is the core's; the application's runtimes install the core slot and the
// link slot (one worker, its own thread), and a later link runtime changes nothing.
TEST(LinkRuntime, TheApplicationsRuntimesInstallTheCoreAndTheLinkSlots) {
    std::string err;
    auto plain = Runtime::start({.thread_name = "plain-rt", .workers = 1}, &err);
    auto runtimes = start_app_runtimes(&err);
    ASSERT_TRUE(runtimes) << err;
    EXPECT_TRUE(core_runtime_handle() == runtimes->app->handle());
    EXPECT_TRUE(link_runtime_handle() == runtimes->link->handle());
    set_link_runtime(plain->handle());
    EXPECT_TRUE(link_runtime_handle() == runtimes->link->handle());
    EXPECT_EQ(spawn_on(link_runtime_handle(), name_of_running_thread()).join().value(), "velorn-link");
    EXPECT_EQ(os_thread_names().count("velorn-link"), 1u);
}

TEST(LinkRuntime, UnsetItIsTheCoreRuntime) { EXPECT_TRUE(link_runtime_handle() == core_runtime_handle()); }

// The port tunnel's local sockets get a worker of their own beside the link's; unset, they stay on the
// link runtime.
TEST(TunnelRuntime, TheApplicationsRuntimesInstallItApartFromTheLinks) {
    std::string err;
    auto runtimes = start_app_runtimes(&err);
    ASSERT_TRUE(runtimes) << err;
    EXPECT_TRUE(tunnel_runtime_handle() == runtimes->tunnel->handle());
    EXPECT_FALSE(tunnel_runtime_handle() == link_runtime_handle());
    EXPECT_EQ(spawn_on(tunnel_runtime_handle(), name_of_running_thread()).join().value(), "velorn-tunnel");
    EXPECT_EQ(os_thread_names().count("velorn-tunnel"), 1u);
}

TEST(TunnelRuntime, UnsetItIsTheLinkRuntime) {
    std::string err;
    auto link = Runtime::start({.thread_name = "link-rt", .workers = 1}, &err);
    ASSERT_TRUE(link) << err;
    set_link_runtime(link->handle());
    EXPECT_TRUE(tunnel_runtime_handle() == link->handle());
}

TEST(CoreRuntime, FailuresSurfaceOnlyInTheirJoinHandle) {
    auto bad_job = core_spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    auto joined = bad_job.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, JoinError::Kind::Failed);
    EXPECT_EQ(joined.error().what, "disk on fire");

    auto bad_task = core_spawn([]() -> asio::awaitable<void> {
        throw std::runtime_error("task failed");
        co_return;
    }());
    EXPECT_EQ(bad_task.join().error().what, "task failed");

    // The pool and the workers keep going.
    EXPECT_EQ(core_spawn_blocking([] { return current_thread_name(); }).join().value(), "velorn-core-rt");
    EXPECT_EQ(core_spawn(name_of_running_thread()).join().value(), "velorn-core-rt");
}

// The clock the exit-time work below reads, through its interface as callers hold it.
std::atomic<const Clock*> g_exit_clock{nullptr};
asio::awaitable<std::int64_t> read_exit_clock() { co_return g_exit_clock.load()->now().time_since_epoch().count(); }

// The fallback runtime's threads are never joined, so work left on it may run while the process exits,
// after the statics made during the run are gone: the real clock is still there for it. The exit
// handler is registered before the clock's first use, so it runs after the clock's own end would.
TEST(CoreRuntime, WorkRunningAtExitStillReadsTheRealClock) {
    ASSERT_EQ(std::atexit([] { (void)core_spawn(read_exit_clock()).join(); }), 0);
    g_exit_clock = &SystemClock::instance();
    EXPECT_GT(core_spawn(read_exit_clock()).join().value(), 0);
}

TEST(CoreRuntime, DroppedRuntimeCancelsPendingTasks) {
    std::string err;
    auto rt = Runtime::start({.thread_name = "short-rt", .workers = 1}, &err);
    Completer<int> never;
    auto waiting = spawn_on(rt->handle(), [p = never.pending()]() -> asio::awaitable<int> {
        co_return (co_await async_join(p)).value();
    }());
    rt.reset();
    auto joined = waiting.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, JoinError::Kind::Cancelled);
}

TEST(CoreRuntime, DroppedRuntimeEndsATaskWaitingOnAValue) {
    std::string err;
    auto rt = Runtime::start({.thread_name = "short-rt", .workers = 1}, &err);
    Completer<void> started;
    const auto started_waiting = started.pending();
    Completer<int> later;
    auto waiting = spawn_on(rt->handle(), [&started, p = later.pending()]() -> asio::awaitable<int> {
        started.set();
        co_return (co_await async_join(p)).value();
    }());
    ASSERT_TRUE(started_waiting.join());  // the task is parked on the value, not queued
    rt.reset();
    auto joined = waiting.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, JoinError::Kind::Cancelled);
    later.set(5);  // nothing is left to resume: the value is dropped
}

// A deadline wait parked when its runtime goes: the value that comes later reaches nothing of that
// runtime (its timers and strands are gone with it).
TEST(CoreRuntime, DroppedRuntimeEndsADeadlineWaitAndALaterValueIsDropped) {
    std::string err;
    auto rt = Runtime::start({.thread_name = "short-rt", .workers = 1}, &err);
    Completer<void> started;
    const auto started_waiting = started.pending();
    auto later = std::make_unique<Completer<void>>();
    auto waiting = spawn_on(rt->handle(), [&started, p = later->pending()]() -> asio::awaitable<bool> {
        started.set();
        co_return co_await wait_until(p, std::chrono::steady_clock::now() + std::chrono::hours(1));
    }());
    ASSERT_TRUE(started_waiting.join());
    rt.reset();  // joins the worker, so the wait is parked by now
    auto joined = waiting.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, JoinError::Kind::Cancelled);
    later->set();
    later.reset();
}

// Counts the copies made of it (moves are free).
struct Counted {
    std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
    Counted() = default;
    Counted(const Counted& o) : copies(o.copies) { ++*copies; }
    Counted(Counted&&) noexcept = default;
    Counted& operator=(const Counted& o) {
        copies = o.copies;
        ++*copies;
        return *this;
    }
    Counted& operator=(Counted&&) noexcept = default;
};

asio::awaitable<bool> await_counted(Pending<Counted> p) {
    auto got = co_await async_join(std::move(p));
    co_return got.has_value();
}

TEST(CoreRuntime, AwaitedValueIsMovedToItsOnlyHolder) {
    // Set before the wait, and set while the task waits (from this thread): no copy either way.
    for (const bool set_first : {true, false}) {
        Completer<Counted> done;
        Counted value;
        const auto copies = value.copies;
        auto waited = done.pending();
        if (set_first) done.set(std::move(value));
        auto task = core_spawn(await_counted(std::move(waited)));
        if (!set_first) done.set(std::move(value));
        EXPECT_TRUE(task.join().value()) << set_first;
        EXPECT_EQ(*copies, 0) << set_first;
    }
}

TEST(CoreRuntime, AwaitedValueStaysWithAnotherHolder) {
    Completer<Counted> done;
    const auto kept = done.pending();
    auto task = core_spawn(await_counted(kept));
    Counted value;
    const auto copies = value.copies;
    done.set(std::move(value));
    EXPECT_TRUE(task.join().value());
    // The waiter got a copy; the value is still there for the handle kept here.
    EXPECT_GE(*copies, 1);
    EXPECT_TRUE(kept.join().has_value());
}

// The lock is taken at once when free and in turn when held, by coroutines on every worker: no two
// hold it together, and each gets it.
TEST(AsyncMutex, HoldersNeverOverlap) {
    AsyncMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock()) << "held";
    mutex.unlock();
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> turns{0};
    auto holder = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            co_await async_lock(mutex);
            AsyncMutexGuard held(mutex);
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            // Holds it across a trip through the executor.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            inside.fetch_sub(1);
            turns.fetch_add(1);
        }
    };
    std::vector<Pending<void>> tasks;
    for (int t = 0; t < 8; ++t) tasks.push_back(core_spawn(holder()));
    for (auto& t : tasks) EXPECT_TRUE(t.join().has_value());
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(turns.load(), 8 * 200);
    EXPECT_TRUE(mutex.try_lock()) << "free again";
    mutex.unlock();
}

}  // namespace
}  // namespace velorn::core::ctx
