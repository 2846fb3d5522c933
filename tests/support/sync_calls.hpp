#pragma once
// Records, in order, the flushes, links, renames and removals a piece of code makes on a thread of
// its own (a seccomp filter that hands each such call to this thread, which lets it go on): "sync
// <path of the descriptor>", "link", "rename" or "unlink". No mock: the calls run as they would.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velorn::test {

// The calls `body` made, or none when this kernel cannot hand calls over.
inline std::optional<std::vector<std::string>> record_sync_calls(const std::function<void()>& body) {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#endif
    std::vector<std::pair<long, std::string>> kinds{
        {__NR_fsync, "sync"}, {__NR_fdatasync, "sync"}, {__NR_linkat, "link"}, {__NR_renameat2, "rename"},
        {__NR_renameat, "rename"}, {__NR_unlinkat, "unlink"},
#ifdef __NR_link
        {__NR_link, "link"},
#endif
#ifdef __NR_rename
        {__NR_rename, "rename"},
#endif
#ifdef __NR_unlink
        {__NR_unlink, "unlink"},
#endif
    };
    std::vector<sock_filter> f{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const auto& [nr, kind] : kinds) {
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    std::promise<int> listener_promise;
    auto listener_future = listener_promise.get_future();
    std::thread worker([&] {
        const sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
        int listener = -1;
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
            listener = static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                  SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
        }
        listener_promise.set_value(listener);
        if (listener >= 0) body();
    });
    const int listener = listener_future.get();
    std::vector<std::string> calls;
    if (listener >= 0) {
        for (;;) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0 && errno == EINTR) continue;
            // The thread ended: no filter is left to hand calls over.
            if (!(p.revents & POLLIN)) break;
            seccomp_notif req{};
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
                if (errno == EINTR || errno == ENOENT) continue;
                break;
            }
            std::string kind;
            for (const auto& [nr, k] : kinds) {
                if (nr == req.data.nr) kind = k;
            }
            if (kind == "sync") {
                std::error_code ec;
                const auto target = std::filesystem::read_symlink(
                    "/proc/" + std::to_string(req.pid) + "/fd/" + std::to_string(req.data.args[0]), ec);
                kind += " " + target.string();
            }
            calls.push_back(kind);
            seccomp_notif_resp resp{};
            resp.id = req.id;
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
        }
        ::close(listener);
    }
    worker.join();
    if (listener < 0) return std::nullopt;
    return calls;
}

}  // namespace velorn::test
