// Exit: every session stopped, only the service's sessions ended there, within the deadline.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/connect/exit.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "tests/support/connect_fixture.hpp"

namespace velorn::core::link::connect::testing {
namespace exit_test {

class LinkExit : public ConnectTest {};

// Runs the exit on a thread while the test clock stands still, so that its deadline never passes by
// itself: it returns once every delete was answered, however long a loaded machine takes for that.
// False when it has not returned within the guard against a hang (the deadline is then moved past
// to let it go).
bool shut_down_with_the_deadline_held(const std::shared_ptr<SessionRegistry>& registry, test::TestClock& clock) {
    std::atomic<bool> returned{false};
    std::thread exit([&] {
        link_shutdown_all(registry);
        returned = true;
    });
    const bool in_time = test::core_task::eventually([&] { return returned.load(); });
    if (!in_time) clock.advance(std::chrono::minutes(1));
    exit.join();
    return in_time;
}

TEST_F(LinkExit, EndsOnlyTheServiceSessions) {
    m_device_clock = &m_clock;
    auto a = device(17);
    auto lan = std::make_shared<FakeSession>("lan-0a1b", 42);
    auto served = std::make_shared<FakeSession>("abc-1", 43);
    a->registry->insert(lan);
    a->registry->insert(served);
    ASSERT_TRUE(shut_down_with_the_deadline_held(a->registry, m_clock));
    EXPECT_TRUE(lan->stopped());
    EXPECT_TRUE(served->stopped());
    auto deletes = logged("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["path"], "/api/link/sessions/abc-1");
    EXPECT_EQ(deletes[0]["json"]["reason"], "shutdown");
    EXPECT_TRUE(a->registry->sessions().empty());
}

TEST_F(LinkExit, ASilentServiceHoldsTheExitOnlyUntilTheDeadline) {
    m_device_clock = &m_clock;
    auto a = device(17);
    for (const char* id : {"abc-1", "abc-2", "abc-3"}) a->registry->insert(std::make_shared<FakeSession>(id, 40 + id[4]));
    service().set_faults({{"path", "/api/link/sessions/*"}, {"method", "DELETE"}, {"delayMs", 60'000}});
    // The deadline (400 ms here) passes on the test clock once the service holds the first delete.
    std::atomic<bool> returned{false};
    std::thread mover([&] {
        test::core_task::eventually([&] { return !logged("DELETE").empty(); });
        while (!returned.load()) {
            m_clock.advance(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    link_shutdown_all(a->registry);
    returned = true;
    mover.join();
    EXPECT_EQ(logged("DELETE").size(), 1u);
    service().release_delays();
}

// What the exit leaves running past its deadline: the delete under way is answered, and no other is
// sent after it.
TEST_F(LinkExit, EndingTheSessionsStopsAfterTheDeleteUnderWay) {
    auto a = device(17);
    service().set_faults({{"path", "/api/link/sessions/*"}, {"method", "DELETE"}, {"delayMs", 60'000}});
    auto access = a->registry->env().api_access();
    ASSERT_TRUE(access);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ending = ctx::core_spawn(link_end_sessions_at_exit(access->client, {"abc-1", "abc-2", "abc-3"}, stop));
    ASSERT_TRUE(test::core_task::eventually([&] { return !logged("DELETE").empty(); }));
    stop->store(true);
    service().release_delays();
    ASSERT_TRUE(ending.join());
    auto deletes = logged("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["path"], "/api/link/sessions/abc-1");
}

TEST_F(LinkExit, OnlyLanSessionsSendNothing) {
    auto a = device(17);
    a->registry->insert(std::make_shared<FakeSession>("lan-1", 42));
    link_shutdown_all(a->registry);
    EXPECT_TRUE(logged("DELETE").empty());
}

TEST_F(LinkExit, ASessionAConnectStartsDuringTheExitIsStoppedAndNotKept) {
    auto a = device(17);
    link_shutdown_all(a->registry);
    auto late = std::make_shared<FakeSession>("abc-late", 42);
    a->registry->insert(late);
    EXPECT_TRUE(late->stopped());
    EXPECT_TRUE(a->registry->sessions().empty());
    EXPECT_FALSE(a->registry->device_of("abc-late"));
}

// Run by the test below in a process of its own: the process's registry installed, and a copy of it
// held by an exit handler registered before the registry was first reached, so that it runs after
// whatever the registry's own slot does at exit. The process's exit code tells whether releasing that
// copy ended the registry.
TEST(LinkRegistryAtExitInside, DISABLED_ACopyReleasedLast) {
    if (!std::getenv("VELORN_REGISTRY_AT_EXIT")) GTEST_SKIP() << "run by LinkRegistryAtExit in a process of its own";
    static std::shared_ptr<SessionRegistry>* copy = nullptr;
    static std::weak_ptr<SessionRegistry>* watch = nullptr;
    std::atexit([] {
        copy->reset();
        std::_Exit(watch->expired() ? 3 : 0);
    });
    link_registry_install(std::make_shared<SessionRegistry>(ConnectEnv{}));
    copy = new std::shared_ptr<SessionRegistry>(link_registry());
    watch = new std::weak_ptr<SessionRegistry>(*copy);
    ASSERT_TRUE(*copy);
}

// A blocking job that still holds the process's registry while the process exits (the LAN identity
// look-up) releases its copy without ending the registry under the exit handlers.
TEST(LinkRegistryAtExit, ACopyReleasedDuringTheExitIsNeverTheLast) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const char* name : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_OUTPUT"}) ::unsetenv(name);
        ::setenv("VELORN_REGISTRY_AT_EXIT", "1", 1);
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=LinkRegistryAtExitInside.*", "--gtest_also_run_disabled_tests",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the registry ended when the last job's copy went at exit";
}

}  // namespace exit_test
}  // namespace velorn::core::link::connect::testing
