// Detached children: started in a new session, streams on /dev/null, held by a pidfd.

#include "platform/include/detached_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/include/child_start.hpp"

namespace velorn::platform {

namespace {

// glibc 2.36 declares its pidfd calls without C linkage in C++, and has no name for waitid's pidfd
// id type: the system calls directly.
constexpr idtype_t k_p_pidfd = static_cast<idtype_t>(3);

std::optional<int> detached_code(const siginfo_t& info) {
    if (info.si_pid == 0) return std::nullopt;
    return info.si_code == CLD_EXITED ? info.si_status : -1;
}

}  // namespace

DetachedChild::DetachedChild(DetachedChild&& o) noexcept : m_fd(o.m_fd), m_pid(o.m_pid), m_code(o.m_code) {
    o.m_fd = -1;
    o.m_pid = 0;
}

DetachedChild& DetachedChild::operator=(DetachedChild&& o) noexcept {
    if (this != &o) {
        (void)try_reap();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = o.m_fd;
        m_pid = o.m_pid;
        m_code = o.m_code;
        o.m_fd = -1;
        o.m_pid = 0;
    }
    return *this;
}

DetachedChild::~DetachedChild() {
    (void)try_reap();
    if (m_fd >= 0) ::close(m_fd);
}

Result<DetachedChild> DetachedChild::spawn(const std::string& exe, const std::vector<std::string>& args) {
    auto started = start_child({.exe = exe, .args = args, .new_session = true});
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;
    DetachedChild child;
    child.m_pid = static_cast<std::uint32_t>(pid);
    // Our own unreaped child: the id cannot be reused before we wait on it.
    child.m_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.m_fd < 0) {
        const int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        child.m_pid = 0;
        return std::unexpected(Error::from_errno(err));
    }
    return child;
}

std::optional<int> DetachedChild::try_reap() {
    if (m_code || m_pid == 0) return m_code;
    siginfo_t info{};
    if (::waitid(k_p_pidfd, static_cast<id_t>(m_fd), &info, WEXITED | WNOHANG) != 0) return std::nullopt;
    m_code = detached_code(info);
    return m_code;
}

std::optional<int> DetachedChild::wait_exit(std::chrono::milliseconds timeout) {
    if (m_code || m_pid == 0) return m_code;
    pollfd p{m_fd, POLLIN, 0};
    const int ms = static_cast<int>(std::min<long long>(timeout.count(), 24LL * 3600 * 1000));
    while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
    }
    return try_reap();
}

int DetachedChild::terminate() {
    if (m_pid == 0) return -1;
    if (auto done = try_reap()) return *done;
    ::syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::waitid(k_p_pidfd, static_cast<id_t>(m_fd), &info, WEXITED) != 0 && errno == EINTR) {
    }
    m_code = detached_code(info).value_or(-1);
    return *m_code;
}

}  // namespace velorn::platform
