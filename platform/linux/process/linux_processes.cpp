#include "platform/linux/process/linux_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/src/fs/unique_fd.hpp"

namespace velorn::platform {
namespace {

using core::fs::UniqueFd;

// The Windows-style interface takes an unsigned id; anything that would turn into 0 or a negative
// pid_t must never reach kill(), where it names a process group or every process.
std::optional<pid_t> to_pid(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// True when the pidfd reports the process ended (it stays readable from then on).
enum class PollOutcome { Ended, Running, Failed };
PollOutcome poll_ended(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) return PollOutcome::Failed;
    return n > 0 ? PollOutcome::Ended : PollOutcome::Running;
}

// Without pidfds: the state letter of /proc/<pid>/stat; Z and X are ended processes.
bool proc_state_running(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return errno != ENOENT && errno != ESRCH;  // unreadable but kill() saw it: count it
    UniqueFd fd(raw);
    char buf[512];  // "pid (comm) S ...": comm is at most 16 bytes, so the state fits
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return n < 0 && errno != ESRCH;
    std::string_view stat(buf, static_cast<std::size_t>(n));
    // comm may hold spaces and parentheses, so look after the last ')'.
    auto paren = stat.rfind(')');
    if (paren == std::string_view::npos || paren + 2 >= stat.size()) return true;
    char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

bool LinuxProcesses::is_alive(std::uint32_t id) const {
    auto pid = to_pid(id);
    if (!pid) return false;
    if (::kill(*pid, 0) != 0 && errno != EPERM) return false;  // EPERM: it exists, owned by another user

    // kill() also answers for ended but unreaped processes; a pidfd tells them apart.
    int fd = pidfd_open(*pid);
    if (fd < 0) {
        switch (errno) {
            case ESRCH:
                return false;
            case EINVAL:
                return false;  // a thread id, not a process
            case ENOSYS:
                return proc_state_running(*pid);
            default:
                return true;  // out of descriptors: trust kill()
        }
    }
    UniqueFd pidfd(fd);
    return poll_ended(pidfd.get(), 0) != PollOutcome::Ended;
}

Result<ExitWait> LinuxProcesses::wait_for_exit(std::uint32_t id, std::chrono::milliseconds timeout) const {
    using Clock = std::chrono::steady_clock;
    auto pid = to_pid(id);
    if (!pid) return ExitWait::Exited;
    if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
    const auto deadline = Clock::now() + timeout;

    int fd = pidfd_open(*pid);
    if (fd < 0) {
        if (errno == ESRCH || errno == EINVAL) return ExitWait::Exited;
        if (errno != ENOSYS) return fail(Error::from_errno(errno));
        // Kernels before 5.3: look again every 100 ms.
        while (is_alive(id)) {
            auto now = Clock::now();
            if (now >= deadline) return ExitWait::TimedOut;
            std::this_thread::sleep_for(
                std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
        }
        return ExitWait::Exited;
    }
    UniqueFd pidfd(fd);
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        int wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
        switch (poll_ended(pidfd.get(), wait_ms)) {
            case PollOutcome::Ended:
                return ExitWait::Exited;
            case PollOutcome::Running:
                if (Clock::now() >= deadline) return ExitWait::TimedOut;
                break;  // poll() may wake a little early: wait out the rest
            case PollOutcome::Failed:
                if (errno != EINTR) return fail(Error::from_errno(errno));
                break;
        }
    }
}

}  // namespace velorn::platform
