#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>

#include "platform/linux/process/linux_processes.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::platform {
namespace {

using test::ChildProcess;
using namespace std::chrono_literals;

std::uint32_t id(pid_t pid) { return static_cast<std::uint32_t>(pid); }

std::unique_ptr<ChildProcess> sleeper(const char* seconds) {
    auto child = ChildProcess::spawn({"/usr/bin/sleep", seconds});
    if (!child) ADD_FAILURE() << child.error().text();
    return child ? std::move(*child) : nullptr;
}

// Kills the child and waits until it has ended, leaving it unreaped.
void kill_unreaped(pid_t pid) {
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

TEST(LinuxProcesses, RunningChildIsAlive) {
    auto child = sleeper("600");
    ASSERT_TRUE(child);
    LinuxProcesses processes;
    EXPECT_TRUE(processes.is_alive(id(child->pid())));
    EXPECT_TRUE(processes.is_alive(id(::getpid())));
}

TEST(LinuxProcesses, EndedChildIsNotAliveBeforeAndAfterReaping) {
    auto child = sleeper("600");
    ASSERT_TRUE(child);
    LinuxProcesses processes;
    kill_unreaped(child->pid());
    EXPECT_FALSE(processes.is_alive(id(child->pid()))) << "an ended, unreaped child still has its pid";
    ASSERT_TRUE(child->poll_exit());  // reaps it
    EXPECT_FALSE(processes.is_alive(id(child->pid())));
}

TEST(LinuxProcesses, IdsThatNameNoProcessAreNotAlive) {
    std::uint32_t pid_max = 4'194'304;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    LinuxProcesses processes;
    // 0 and the ids that turn negative as a pid_t would name process groups, or every process.
    for (std::uint32_t pid :
         {0u, pid_max + 1, static_cast<std::uint32_t>(INT_MAX), 0x8000'0000u, 0xFFFF'FFFFu}) {
        EXPECT_FALSE(processes.is_alive(pid)) << pid;
        auto waited = processes.wait_for_exit(pid, 60s);
        ASSERT_TRUE(waited) << waited.error().text();
        EXPECT_EQ(*waited, ExitWait::Exited) << pid;
    }
}

TEST(LinuxProcesses, ProcessOfAnotherUserIsAlive) {
    LinuxProcesses processes;
    if (::geteuid() != 0) {
        if (::kill(1, 0) == 0 || errno != EPERM) GTEST_SKIP() << "no process of another user to look at";
        EXPECT_TRUE(processes.is_alive(1));
        return;
    }
    // As root, ask from a child that has become an unprivileged user: kill() answers EPERM for us.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        if (::kill(parent, 0) == 0 || errno != EPERM) ::_exit(3);
        ::_exit(processes.is_alive(id(parent)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become user 65534";
    ASSERT_NE(WEXITSTATUS(status), 3) << "kill() did not answer EPERM";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a process of another user counted as gone";
}

TEST(LinuxProcesses, WaitForExitTimesOutOnARunningProcess) {
    auto child = sleeper("600");
    ASSERT_TRUE(child);
    auto waited = LinuxProcesses().wait_for_exit(id(child->pid()), 20ms);
    ASSERT_TRUE(waited) << waited.error().text();
    EXPECT_EQ(*waited, ExitWait::TimedOut);
}

TEST(LinuxProcesses, WaitForExitSeesTheProcessEnd) {
    auto child = sleeper("0.2");
    ASSERT_TRUE(child);
    auto waited = LinuxProcesses().wait_for_exit(id(child->pid()), 60s);
    ASSERT_TRUE(waited) << waited.error().text();
    EXPECT_EQ(*waited, ExitWait::Exited);

    ASSERT_TRUE(child->wait_exit(60s));  // reaps it
    waited = LinuxProcesses().wait_for_exit(id(child->pid()), 60s);
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, ExitWait::Exited);
}

}  // namespace
}  // namespace velorn::platform
