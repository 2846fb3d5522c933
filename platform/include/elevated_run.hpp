#pragma once
// Running a program with administrator rights: through pkexec, which asks the user (through the
// desktop's authentication agent) and runs it as root.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

struct ElevatedRun {
    std::string file;               // absolute path of a program only root can change
    std::vector<std::string> args;  // its arguments, as given: a file they name is the caller's to guard
    std::string dir;                // its working folder (absolute)
    std::chrono::milliseconds limit{std::chrono::minutes(30)};
};

// The program's exit code once it has ended. Errors: "declined" (the user dismissed the question),
// "not_authorized" (refused, or no agent to ask), "unavailable" (no setuid pkexec of root's in an
// absolute PATH folder), "bad_request" (a relative path, or a file that is not root's alone: it or a
// folder above it is another user's or writable by others, so it could change between the caller's
// check and the run; a sticky folder counts as root's alone), "start_failed", "killed" (ended by a signal), "timeout" (still running at the limit: the
// caller's thread is given back and the run, owned by root, goes on without a waiter). pkexec's own
// failures share exit codes 126 and 127 with the program's: such an exit reads as its failure.
// Blocking: call it from the blocking pool or a named thread.
Result<int> run_elevated(const ElevatedRun& run);

// The canonical path of the first executable `name` of an absolute PATH folder that only root can
// change, as run_elevated takes it; empty when there is none. A copy in a folder of the user's is passed
// over.
std::string find_root_program(std::string_view name);

// Whether run_elevated finds a pkexec that can elevate.
bool can_elevate();

}  // namespace velorn::platform
