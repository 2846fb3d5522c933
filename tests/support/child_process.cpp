#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

extern char** environ;

namespace velorn::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto k_exit_poll = std::chrono::milliseconds(10);
// An adopted process's starter reaps it as soon as it ends: its status comes at once.
constexpr auto k_status_wait = std::chrono::seconds(5);

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string describe_exit(int wait_status) {
    if (wait_status == k_exit_unknown) return "ended, how is unknown (the process that started it is gone)";
    if (WIFEXITED(wait_status)) return fmt::format("exited with status {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return fmt::format("killed by signal {}", WTERMSIG(wait_status));
    return fmt::format("ended with wait status {}", wait_status);
}

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, int stdout_fd)
    : m_pid(pid), m_stdin(stdin_fd), m_stdout(stdout_fd) {}

ChildProcess::~ChildProcess() {
    stop();
    close_fd(m_pidfd);
    close_fd(m_status_fd);
}

std::unique_ptr<ChildProcess> ChildProcess::adopt(pid_t pid, int pidfd, int stdin_fd, int stdout_fd,
                                                  int status_fd) {
    std::unique_ptr<ChildProcess> child(new ChildProcess(pid, stdin_fd, stdout_fd));
    child->m_pidfd = pidfd;
    child->m_status_fd = status_fd;
    return child;
}

bool ChildProcess::ended_within(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{m_pidfd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;  // an unusable pidfd: nothing is left to wait for through it
        if (left.count() <= 0) return false;
    }
}

int ChildProcess::adopted_status() {
    close_fd(m_pidfd);
    int status = k_exit_unknown;
    const auto deadline = Clock::now() + k_status_wait;
    while (m_status_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{m_status_fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[256];
        const ssize_t n = ::recv(m_status_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the starter ended first
        const auto message = nlohmann::json::parse(std::string_view(buf, static_cast<std::size_t>(n)), nullptr,
                                                   false);
        if (const auto it = message.find("status"); message.is_object() && it != message.end() &&
                                                     it->is_number_integer()) {
            status = it->get<int>();
        }
        break;
    }
    close_fd(m_status_fd);
    return status;
}

void ChildProcess::send_signal(int sig) {
    if (m_pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, m_pidfd, sig, nullptr, 0);
    } else {
        ::kill(m_pid, sig);
    }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("io", "no program to start");
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(in[0]);
        ::close(in[1]);
        return fail(Error::from_errno(err));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // A test binary started again for one case runs it whatever shard this process is.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view var(*e);
        if (!var.starts_with("GTEST_TOTAL_SHARDS=") && !var.starts_with("GTEST_SHARD_INDEX=")) env.push_back(*e);
    }
    env.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        Error e = Error::from_errno(rc);
        e.detail = fmt::format("starting {}", argv[0]);
        return fail(std::move(e));
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, in[1], out[0]));
}

Result<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto nl = m_pending.find('\n'); nl != std::string::npos) {
            std::string line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return line;
        }
        if (m_stdout < 0) return fail("exited", "its output is closed");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail("timeout", fmt::format("no line within {} ms", timeout.count()));

        pollfd pfd{m_stdout, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (ready == 0) continue;

        char buf[4096];
        const ssize_t n = ::read(m_stdout, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) {
            close_fd(m_stdout);
            // The output ends when the child does; give it a moment to be reaped for the report.
            const std::optional<int> status = wait_exit(std::chrono::seconds(5));
            return fail("exited", status ? describe_exit(*status) : "closed its output");
        }
        m_pending.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<int> ChildProcess::poll_exit() {
    if (m_status) return m_status;
    if (m_pidfd >= 0) {
        if (ended_within(std::chrono::milliseconds(0))) m_status = adopted_status();
        return m_status;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) m_status = status;
    // ECHILD: someone else reaped it; treat as gone.
    if (r < 0) m_status = 0;
    return m_status;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (!m_status && m_pidfd >= 0) {
        if (ended_within(timeout)) m_status = adopted_status();
        return m_status;
    }
    const auto deadline = Clock::now() + timeout;
    while (!poll_exit()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(k_exit_poll);
    }
    return m_status;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!poll_exit()) {
        send_signal(SIGTERM);
        close_fd(m_stdin);
        if (!wait_exit(grace)) {
            send_signal(SIGKILL);
            if (m_pidfd >= 0) {
                while (!ended_within(std::chrono::hours(1))) {
                }
                m_status = adopted_status();
            } else {
                int status = 0;
                while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
                }
                m_status = status;
            }
        }
    }
    close_pipes();
    return *m_status;
}

Result<void> ChildProcess::write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        if (m_stdin < 0) return fail(Error{"io", "input closed", {}, 0});
        const ssize_t n = ::write(m_stdin, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(Error{"io", "write failed", {}, 0});
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void ChildProcess::close_input() { close_fd(m_stdin); }

void ChildProcess::close_pipes() {
    close_fd(m_stdin);
    close_fd(m_stdout);
}

}  // namespace velorn::test
