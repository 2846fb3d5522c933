#pragma once
// Runs a piece of a test in a forked child that may write no more than `max_bytes` to any file: a
// write past it fails with EFBIG, as on a full disk, without filling one.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>

namespace velorn::test {

// The child's exit status: what `body` returned, or -1 when the child did not exit normally.
inline int run_with_file_size_limit(std::size_t max_bytes, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{max_bytes, max_bytes};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velorn::test
