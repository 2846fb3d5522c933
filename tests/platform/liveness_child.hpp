#pragma once
// Real child processes for the liveness tests.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velorn::test {

// A child running `argv` (looked up on PATH); killed and reaped when dropped.
class LivenessChild {
public:
    explicit LivenessChild(std::vector<std::string> argv, std::vector<std::string> extra_env = {});
    LivenessChild(const LivenessChild&) = delete;
    LivenessChild& operator=(const LivenessChild&) = delete;
    ~LivenessChild();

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
