#pragma once
// The system's processes as a snapshot: id, image name and path, owners and start time.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velorn::platform {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::string name;                // image file name (the kernel's short name when the image is hidden)
    std::optional<std::string> exe;  // image path, when this user may read it
    bool same_user = false;          // real, effective, saved and file-system ids all this process's user
    std::uint64_t start_time = 0;    // clock ticks after boot
};

// Every process whose entry could be read, by ascending id. Blocking; empty when /proc is unreadable.
std::vector<ProcessInfo> process_snapshot();

// One process, read again (for a check just before acting on it); none when it is gone.
std::optional<ProcessInfo> process_info(std::uint32_t pid);

}  // namespace velorn::platform
