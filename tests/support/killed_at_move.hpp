#pragma once
// Runs a piece of a test in a forked child that is killed (SIGSYS, no core) at its first rename or
// hard link: a crash at the very moment a writer puts a file in place; or at the first of other calls.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace velorn::test {

#if defined(__x86_64__)
inline constexpr unsigned k_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned k_audit_arch = AUDIT_ARCH_AARCH64;
#endif

// True when the child died at its first call of one of `calls` (system call numbers); false when
// `body` returned or the child died otherwise.
inline bool run_killed_at(const std::vector<long>& calls, const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::vector<sock_filter> f{
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k_audit_arch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        };
        for (const long nr : calls) {
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
            f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
        }
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        const sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            ::_exit(125);
        body();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
}

// True when the child died at a move; false when `body` returned or the child died otherwise.
inline bool run_killed_at_move(const std::function<void()>& body) {
    return run_killed_at({
#ifdef __NR_rename
                             long{__NR_rename},
#endif
#ifdef __NR_link
                             long{__NR_link},
#endif
                             long{__NR_renameat}, long{__NR_renameat2}, long{__NR_linkat}},
                         body);
}

}  // namespace velorn::test
