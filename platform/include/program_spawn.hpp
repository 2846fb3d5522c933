#pragma once
// Starts programs from one long-lived thread, so that a child's death signal (sent when the thread
// that forked it ends) follows the application's life rather than a worker's.

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "platform/include/process_table.hpp"
#include "platform/include/program_group.hpp"

namespace velorn::platform {

struct SpawnRequest {
    std::string exe;                // absolute path, run as is
    std::vector<std::string> args;  // after argv[0] (the executable's path)
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    std::string cwd;
    bool die_with_app = true;  // SIGKILL when the application ends
    std::string group_name;    // names the program's cgroup, when one can be made
    int exe_fd = -1;           // when set, the file executed (its path then only names it)
};

struct Spawned {
    HeldProcess process;  // our child, held by a process descriptor
    std::uint64_t start_time = 0;
    ProgramGroup group;   // the child and everything it starts
};

// The child runs in a group of its own (a cgroup where one can be made, always a process group of its
// own, in a session of its own) with its standard streams on /dev/null and no descriptor of ours. Code "launch_failed" with the
// system's reason when fork or exec fails. Blocks until the child has executed the program (or failed
// to).
Result<Spawned> spawn_program(const SpawnRequest& request);

}  // namespace velorn::platform
