#pragma once
// One running instance per user: a lock file and a Unix socket in the private runtime folder. A second
// launch finds the lock taken, hands its arguments and working folder to the running instance over the
// socket and ends.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::shell {

struct Launch {
    std::vector<std::string> args;  // program path first
    std::string cwd;
};

class SingleInstance {
  public:
    struct Claim {
        std::unique_ptr<SingleInstance> primary;  // set when this process is the running instance
        bool handed_over = false;                 // set when the running instance took `launch`
    };

    // Takes the lock in `dir` (made 0700 if missing), or hands `launch` to the instance holding it.
    // Fails when the folder cannot be used or the running instance does not take the launch.
    static ShellResult<Claim> claim(const std::string& dir, const Launch& launch);

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // Stops listening and releases the lock.
    ~SingleInstance();

    // Starts taking launches; `on_launch` runs on the thread "velorn-instance" for each.
    void start(std::function<void(Launch)> on_launch);

  private:
    SingleInstance(int lock_fd, int listen_fd, std::string socket_path);
    void serve();

    int m_lock_fd;
    int m_listen_fd;
    int m_wake_fd;
    std::string m_socket_path;
    std::function<void(Launch)> m_on_launch;
    std::thread m_thread;
};

}  // namespace velorn::shell
