#pragma once
// Real child processes for the liveness tests.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velorn::test {

// A child running `argv` (looked up on PATH); killed and reaped when dropped.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }  // -1 when it could not start
    // Sends SIGKILL and waits until it has ended, leaving it unreaped.
    void kill_and_wait_unreaped();
    // Sends SIGTERM and reaps it.
    void stop();
    // Reaps it (after it ended).
    void reap();

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

}  // namespace velorn::test
