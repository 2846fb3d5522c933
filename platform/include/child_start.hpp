#pragma once
// Starting a program as a child of this process. Whatever this process holds stays with it: the child
// gets none of its descriptors past the three standard streams, blocks no signal and finds every
// signal at its default action (this process ignores SIGPIPE).

#include <sys/types.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

// What one standard stream of the child is.
struct ChildStream {
    enum class Kind { Ours, Null, Descriptor };
    Kind kind = Kind::Null;
    int fd = -1;  // for Descriptor: put in the stream's place

    static ChildStream ours() { return {Kind::Ours, -1}; }
    static ChildStream null() { return {Kind::Null, -1}; }
    static ChildStream from(int fd) { return {Kind::Descriptor, fd}; }
};

struct ChildStart {
    std::string exe;                                    // absolute path, run as is
    std::vector<std::string> args;                      // argv[1..]; argv[0] is `exe`
    std::optional<std::vector<std::string>> env;        // "NAME=value"; none: this process's
    std::optional<std::string> cwd;                     // none: this process's
    std::array<ChildStream, 3> streams{};               // standard input, output, error
    bool new_session = false;
};

// The started child's id; the caller owns it and must reap it. Errors carry the system's code.
Result<pid_t> start_child(const ChildStart& start);

// The first executable `name` in an absolute folder of PATH ("/usr/bin:/bin" when PATH is unset or
// empty). Relative and empty entries, which would name the current folder, are skipped. Empty when
// none is found.
std::string find_program(std::string_view name);

// The same search, with `fits` deciding which file of that name counts.
std::string find_program_where(std::string_view name, const std::function<bool(const std::string&)>& fits);

}  // namespace velorn::platform
