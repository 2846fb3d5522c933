// One instance per user: a second launch hands its arguments to the running one and ends.

#include "shell/include/single_instance.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// The socket's place is this user's alone, and a process of another user that reaches the socket all
// the same (one that may pass over file modes) is hung up on unheard: its launch is never taken, and
// this user's next launch is.
TEST(SingleInstance, AnotherUsersLaunchIsNeverTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string run = (dir / "run").string();
    auto first = SingleInstance::claim(run, {{"velorn"}, "/"});
    ASSERT_TRUE(first && first->primary);
    Received got;
    first->primary->start([&](Launch l) { got.add(std::move(l)); });

    const pid_t child = ::fork();
    if (child == 0) {
        // Another user, who keeps only the right to pass over file modes, and only for the second try.
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const std::string path = run + "/instance.sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        const auto reach = [&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
            const int e = errno;
            ::close(fd);
            return -e;
        };
        if (reach() != -EACCES) ::_exit(3);
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        caps[0].effective = caps[0].permitted = 1u << CAP_DAC_OVERRIDE;
        if (::syscall(SYS_capset, &head, caps) != 0) ::_exit(4);
        const int fd = reach();
        if (fd < 0) ::_exit(5);
        const char raw[] = "/\0velorn\0velorn://open/foreign";  // cwd, then the arguments, each ended by a NUL
        const std::string payload(raw, sizeof raw);
        const unsigned char len[4] = {static_cast<unsigned char>(payload.size()), 0, 0, 0};
        // Hung up on before or after the launch went out: either way no answer comes.
        (void)::send(fd, len, 4, MSG_NOSIGNAL);
        (void)::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        char ack = 0;
        ::_exit(::recv(fd, &ack, 1, 0) <= 0 ? 0 : 6);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status)));
    auto own = SingleInstance::claim(run, {{"velorn", "velorn://open/own"}, "/"});
    ASSERT_TRUE(own && own->handed_over) << (own ? "" : own.error());
    ASSERT_TRUE(got.wait_for(1));
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.launches.size(), 1u);
    EXPECT_EQ(got.launches[0].args, (std::vector<std::string>{"velorn", "velorn://open/own"}));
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
