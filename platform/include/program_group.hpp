#pragma once
// A started program's processes as one group that the application can end whole, whatever the program
// forks, in a new session or not: a cgroup (v2) of its own below the application's cgroup where this
// user may make one (a systemd user scope, a delegated folder), else the program's process group,
// widened to every descendant of its processes.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velorn::platform {

struct ProgramGroup {
    enum class Kind { ProcessGroup, Cgroup };
    Kind kind = Kind::ProcessGroup;
    std::string cgroup;             // the group's path in the cgroup tree ("/…"), for Kind::Cgroup
    std::uint32_t leader = 0;       // the process it was made for, whose id is its process group's
    std::uint64_t leader_start = 0; // that process's start time (clock ticks after boot)
    bool operator==(const ProgramGroup&) const = default;
};

// A cgroup folder for a new group, made below the application's own cgroup; empty when none can be
// made here (no cgroup2, a folder this user may not write). `name` is kept to [A-Za-z0-9._-].
std::string program_cgroup_make(const std::string& name);
// The group folder's cgroup.procs opened for writing (a process writes "0" there to move into it), or -1.
int program_cgroup_procs_open(const std::string& cgroup);
// Removes a group folder that holds no process (one made for a start that failed).
void program_cgroup_remove(const std::string& cgroup);
// The cgroup of a process ("/…"), empty when it cannot be read.
std::string process_cgroup(std::uint32_t pid);

// Whether `pid` is a process of the group now: in its cgroup; for a process group, in it or a
// descendant of one of its processes.
bool program_group_contains(const ProgramGroup& group, std::uint32_t pid);
// The group's processes now, by ascending id.
std::vector<std::uint32_t> program_group_members(const ProgramGroup& group);

// Ends every process of the groups: SIGTERM to each, up to `grace` for them to end, then SIGKILL to
// what is left (through cgroup.kill where the kernel has it) and up to 5 s for those; a cgroup folder
// goes once empty. Processes that fork while this runs are ended as they appear. True when no process
// of any group is left.
bool program_groups_end(const std::vector<ProgramGroup>& groups, std::chrono::milliseconds grace);

// Tests: make no cgroups (the process-group road), or make them again where possible.
void program_cgroups_disable_for_tests(bool disabled);

}  // namespace velorn::platform
