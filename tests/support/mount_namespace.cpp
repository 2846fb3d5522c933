#include "tests/support/mount_namespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <fstream>

namespace velorn::test {

std::optional<std::string> in_mount_namespace(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe";
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        const auto put = [](const char* file, const std::string& text) {
            std::ofstream f(file);
            f << text;
            f.close();
            return !f.fail();
        };
        std::string result = "\x01";
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && put("/proc/self/setgroups", "deny") &&
            put("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) &&
            put("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid)) &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            result = body();
        (void)!::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (result == "\x01") return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return result + " (child died)";
    return result;
}

}  // namespace velorn::test
