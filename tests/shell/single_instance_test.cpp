// One instance per user: a second launch hands its arguments to the running one and ends.

#include "shell/include/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/temp_home.hpp"

namespace velorn::shell {
namespace {

struct Received {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<Launch> launches;

    void add(Launch l) {
        {
            std::lock_guard lock(mutex);
            launches.push_back(std::move(l));
        }
        ready.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return ready.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= n; });
    }
};

TEST(SingleInstance, SecondLaunchHandsOverItsArguments) {
    test::TempDir dir;
    const std::string run = (dir / "run").string();
    auto first = SingleInstance::claim(run, {{"velorn"}, "/"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary);
    Received got;
    first->primary->start([&](Launch l) { got.add(std::move(l)); });

    // The second launch is a process of its own, as it would be.
    const pid_t child = ::fork();
    if (child == 0) {
        auto second = SingleInstance::claim(run, {{"velorn", "velorn://open/x?y=1"}, "/home/u/work"});
        ::_exit(second && second->handed_over && !second->primary ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.launches[0].args, (std::vector<std::string>{"velorn", "velorn://open/x?y=1"}));
    EXPECT_EQ(got.launches[0].cwd, "/home/u/work");
}

TEST(SingleInstance, ArgumentsWithAnyBytesTravelWhole) {
    test::TempDir dir;
    const std::string run = (dir / "run").string();
    auto first = SingleInstance::claim(run, {{"velorn"}, "/"});
    ASSERT_TRUE(first && first->primary);
    Received got;
    first->primary->start([&](Launch l) { got.add(std::move(l)); });
    const std::vector<std::string> args{"velorn", "", "two words", "ünïcode", std::string(70'000, 'a')};
    auto second = SingleInstance::claim(run, {args, "/"});  // the lock is per open file: same process works
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over);
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.launches[0].args, args);
}

TEST(SingleInstance, TheLockPassesOnWhenTheRunningInstanceEnds) {
    test::TempDir dir;
    const std::string run = (dir / "run").string();
    {
        auto first = SingleInstance::claim(run, {{"velorn"}, "/"});
        ASSERT_TRUE(first && first->primary);
    }
    auto next = SingleInstance::claim(run, {{"velorn"}, "/"});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->primary);
    EXPECT_FALSE(next->handed_over);
}

}  // namespace
}  // namespace velorn::shell
