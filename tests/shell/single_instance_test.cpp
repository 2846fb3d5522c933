// One instance per user: a second launch hands its arguments to the running one and ends.

#include "shell/include/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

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

// The address space this process uses now, in bytes.
std::size_t address_space_now() {
    std::ifstream in("/proc/self/status");
    std::string key;
    std::size_t kib = 0;
    while (in >> key)
        if (key == "VmSize:" && in >> kib) return kib * 1024;
    return 0;
}

TEST(SingleInstance, AnAnnouncedLengthBeyondTheLimitIsRefusedUnread) {
    test::TempDir dir;
    const std::string run = (dir / "run").string();
    // In a process of its own with little room: a message's announced length is never taken as an
    // allocation size before it is checked.
    const pid_t child = ::fork();
    if (child == 0) {
        auto first = SingleInstance::claim(run, {{"velorn"}, "/"});
        if (!first || !first->primary) ::_exit(2);
        Received got;
        first->primary->start([&](Launch l) { got.add(std::move(l)); });
        const rlimit room{address_space_now() + (512u << 20), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &room) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = run + "/instance.sock";
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        const unsigned char head[4] = {0xff, 0xff, 0xff, 0xf0};
        if (::send(fd, head, sizeof head, MSG_NOSIGNAL) != 4) ::_exit(2);
        char ack = 0;
        if (::recv(fd, &ack, 1, 0) != 0) ::_exit(3);  // closed without an answer
        ::close(fd);
        auto second = SingleInstance::claim(run, {{"velorn", "velorn://open/x"}, "/"});
        if (!second || !second->handed_over || !got.wait_for(1)) ::_exit(4);
        ::_exit(got.launches[0].args == std::vector<std::string>{"velorn", "velorn://open/x"} ? 0 : 5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status)));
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
