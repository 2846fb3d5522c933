#pragma once
// A child process a test owns, such as a local server: its standard input and output are pipes to the
// test, its standard error is the test's own. The destructor stops it. One started for the test by
// another process (a fork server) is owned the same way, through a pidfd instead of waitpid.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::test {

class ChildProcess {
public:
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts argv[0] (an absolute path) with the test's environment. Fails with "io" when it cannot
    // be started.
    static Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv);

    // Takes over a process another one started for this test: `pidfd` names it, `stdin_fd` and
    // `stdout_fd` are the test's ends of its pipes, and `status_fd` is a seqpacket socket on which its
    // starter sends {"status": W} (its wait status) once it has ended. Takes all four descriptors.
    static std::unique_ptr<ChildProcess> adopt(pid_t pid, int pidfd, int stdin_fd, int stdout_fd, int status_fd);

    pid_t pid() const { return m_pid; }

    // The next line of the child's standard output, without its newline, waiting at most `timeout`.
    // Errors: "timeout"; "exited" when the output ends, with how the child ended in the detail.
    Result<std::string> read_line(std::chrono::milliseconds timeout);

    // Writes `line` and a newline to the child's standard input. Fails with "io" once it is closed.
    Result<void> write_line(std::string_view line);

    // Closes the child's standard input, as the test's end would.
    void close_input();

    // Asks the child to end (SIGTERM, and its standard input closed), waits up to `grace`, then kills
    // it. Returns how it ended, as waitpid reports it. Later calls return the same.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    // How the child ended if it has, without waiting.
    std::optional<int> poll_exit();
    // How the child ended, waiting at most `timeout` for it to end by itself.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    ChildProcess(pid_t pid, int stdin_fd, int stdout_fd);
    void close_pipes();
    void send_signal(int sig);
    bool ended_within(std::chrono::milliseconds timeout);  // an adopted process, through its pidfd
    int adopted_status();

    pid_t m_pid;
    int m_stdin;
    int m_stdout;
    int m_pidfd = -1;      // adopted: the process, until its status is known
    int m_status_fd = -1;  // adopted: where its status comes from
    std::string m_pending;  // output read past the last line returned
    std::optional<int> m_status;
};

// The status of an adopted process whose starter ended before it could tell how the process did.
inline constexpr int k_exit_unknown = -1;

// "exited with status N" or "killed by signal N".
std::string describe_exit(int wait_status);

}  // namespace velorn::test
