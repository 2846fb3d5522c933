#include "platform/include/elevated_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/include/child_start.hpp"

extern char** environ;

namespace velorn::platform {
namespace {

// Root's and writable by no one else: a folder writable by others only when sticky, so that no one
// else can replace root's entries in it.
bool root_only(const struct stat& st) {
    if (st.st_uid != 0) return false;
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0) return false;
    return !(st.st_mode & S_IWOTH) || (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

// The canonical path of a regular file that only root can change, as can every folder above it; none
// otherwise. What is checked is what pkexec is given.
std::optional<std::string> root_only_file(const std::string& file) {
    char* real = ::realpath(file.c_str(), nullptr);
    if (!real) return std::nullopt;
    std::string path(real);
    std::free(real);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    for (std::string at = path;;) {
        if (::lstat(at.c_str(), &st) != 0 || !root_only(st)) return std::nullopt;
        if (at == "/") return path;
        const auto slash = at.rfind('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
}

// The canonical path of the first `name` of an absolute PATH folder that is root-only and whose mode
// has all of `bits`.
std::string root_program(std::string_view name, mode_t bits) {
    std::string resolved;
    auto fits = [&resolved, bits](const std::string& candidate) {
        auto file = root_only_file(candidate);
        struct stat st {};
        if (!file || ::stat(file->c_str(), &st) != 0 || (st.st_mode & bits) != bits) return false;
        resolved = std::move(*file);
        return true;
    };
    return find_program_where(name, fits).empty() ? std::string{} : resolved;
}

// The first pkexec of an absolute PATH folder that can elevate: root's, setuid and root-only.
std::string pkexec_path() { return root_program("pkexec", S_ISUID); }

constexpr int k_status_fd = 3;

// Every signal at its default and none blocked, as a program expects to start (this process ignores
// SIGPIPE). Async-signal-safe.
void reset_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void elevated_close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string find_root_program(std::string_view name) { return root_program(name, S_IXUSR); }

bool can_elevate() { return !pkexec_path().empty(); }

Result<int> run_elevated(const ElevatedRun& run) {
    if (run.file.empty() || run.file.front() != '/' || run.dir.empty() || run.dir.front() != '/')
        return fail("bad_request", "absolute paths only");
    // A file another process of the user could change between the caller's check and pkexec's run.
    const auto file = root_only_file(run.file);
    if (!file) return fail("bad_request", "not a file only root can change");
    const auto pkexec = pkexec_path();
    if (pkexec.empty()) return fail("unavailable", "pkexec");

    // pkexec starts the program in root's home folder and with SIGPIPE ignored: env sets the folder
    // and every signal's default first.
    std::vector<std::string> words = {pkexec, "--disable-internal-agent", "/usr/bin/env", "--default-signal", "-C",
                                      run.dir, "--", *file};
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    // A keeper process waits for pkexec and writes its wait status: when the limit passes, the keeper
    // is ended and reaped here, pkexec is left to init, and this thread is free. Only async-signal-safe
    // calls after fork.
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        const int err = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return fail(Error::from_errno(err));
    }
    if (keeper == 0) {
        // The keeper may outlive this process: it keeps the status pipe and nothing else of ours.
        if (::dup2(status_pipe[1], k_status_fd) < 0) ::_exit(127);
        ::syscall(SYS_close_range, k_status_fd + 1u, ~0u, 0u);
        const pid_t child = ::fork();
        if (child < 0) ::_exit(127);
        if (child == 0) {
            ::close(k_status_fd);
            const int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd < 0) ::_exit(127);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (null_fd > 2) ::close(null_fd);
            reset_signals();
            ::setsid();
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        (void)!::write(k_status_fd, &status, sizeof status);
        ::_exit(0);
    }
    int read_end = status_pipe[0];
    ::close(status_pipe[1]);

    int status = 0;
    bool have_status = false;
    const auto deadline = std::chrono::steady_clock::now() + run.limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{read_end, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        have_status = ::read(read_end, &status, sizeof status) == static_cast<ssize_t>(sizeof status);
        break;
    }
    elevated_close_fd(read_end);
    if (!have_status) ::kill(keeper, SIGKILL);
    int keeper_status = 0;
    while (::waitpid(keeper, &keeper_status, 0) < 0 && errno == EINTR) {
    }
    if (!have_status) {
        if (std::chrono::steady_clock::now() >= deadline) return fail("timeout");
        return fail("start_failed");
    }
    if (WIFSIGNALED(status)) return fail("killed", std::to_string(WTERMSIG(status)));
    const int code = WEXITSTATUS(status);
    if (code == 126) return fail("declined");
    if (code == 127) return fail("not_authorized");
    return code;
}

}  // namespace velorn::platform
