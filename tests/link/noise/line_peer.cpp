#include "tests/link/noise/line_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace velorn::core::link::noise::test {

Result<LinePeer> LinePeer::spawn(const std::vector<std::string>& argv) {
    // A child that exits early must fail the write, not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(to_child[0]);
        ::close(to_child[1]);
        return fail(Error::from_errno(err));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return fail(Error::from_errno(rc));
    }
    return LinePeer(pid, to_child[1], from_child[0]);
}

LinePeer::LinePeer(LinePeer&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_in(std::exchange(other.m_in, -1)),
      m_out(std::exchange(other.m_out, -1)),
      m_buffer(std::move(other.m_buffer)) {}

LinePeer::~LinePeer() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        wait();
    }
    if (m_out >= 0) ::close(m_out);
}

Result<void> LinePeer::write_line(std::string_view line) {
    std::string data(line);
    data.push_back('\n');
    std::string_view rest = data;
    while (!rest.empty()) {
        const ssize_t n = ::write(m_in, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> LinePeer::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const std::size_t end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("timeout");
        pollfd fd{m_out, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return fail(Error::from_errno(errno));
        if (ready <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) return fail("closed");
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

void LinePeer::close_input() {
    if (m_in >= 0) ::close(std::exchange(m_in, -1));
}

int LinePeer::wait() {
    close_input();
    if (m_pid <= 0) return -1;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velorn::core::link::noise::test
