#pragma once
// A server that must end with the test process (its own display server), whose end only the kernel sees:
// started under a shell that reads a pipe only this process holds and, once the pipe ends (the process
// exited or was killed at its time limit), ends the server.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::test {

// Starts `server` (argv, an absolute path first) under the watching shell. Its standard output is the
// child's, its standard input /dev/null, its standard error this process's. When the shell's input ends,
// the server is sent SIGTERM again and again (a server can take the signal just before it goes to sleep
// and sleep on until its next wake-up, an X server's up to ten minutes later) and SIGKILL once it is
// still there after `kill_after`; the shell ends once it has, with the server's exit status (128 and the
// signal's number when a signal ended it).
Result<std::unique_ptr<ChildProcess>> spawn_server_until_input_ends(
    const std::vector<std::string>& server, std::chrono::seconds kill_after = std::chrono::seconds(10));

}  // namespace velorn::test
