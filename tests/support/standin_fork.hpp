#pragma once
// Stand-ins started by the fork server (tests/service/standin_fork.py) that a test run keeps: it has
// imported the stand-in once, so a start skips the interpreter's start and the imports.

#include <memory>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::test {

// The variable that names the run's fork server socket; unset when there is none.
inline constexpr const char* k_standin_fork_variable = "VELORN_STANDIN_FORK";

// The error of a caller the server cannot serve: another user, or a thread in namespaces of its own.
inline constexpr const char* k_standin_fork_elsewhere = "standin_fork_elsewhere";

// Asks the fork server listening at `socket_path` for a stand-in run as `standin.py ARGS` would be, in
// this process's folder and environment, its standard input and output pipes to this process and its
// standard error this process's own. The process is owned as a spawned one is. Errors: "standin_fork"
// when the server is gone, refuses or does not answer, k_standin_fork_elsewhere when this thread is not
// where the server is (another user or namespace); nothing is left running then.
Result<std::unique_ptr<ChildProcess>> fork_standin(const std::string& socket_path,
                                                   const std::vector<std::string>& args);

}  // namespace velorn::test
