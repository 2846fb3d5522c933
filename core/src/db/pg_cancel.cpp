#include "core/src/db/pg_cancel.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velorn::core::db {

void pg_cancel_within(PGcancel* cancel, std::chrono::steady_clock::time_point deadline) {
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        char err[256];
        ::_exit(PQcancel(cancel, err, sizeof err) ? 0 : 1);
    }
    // Held before anything can collect the child, so the descriptor is bound to it.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0 || (n < 0 && errno != EINTR)) break;
        }
        if (!(p.revents & POLLIN)) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    } else {
        (void)::kill(pid, SIGKILL);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace velorn::core::db
