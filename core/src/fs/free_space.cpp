#include "core/src/fs/free_space.hpp"

#include <sys/statvfs.h>

namespace velorn::core::fs {

bool free_space_below(int fd, std::uint64_t floor) {
    struct statvfs vfs {};
    if (fd < 0 || ::fstatvfs(fd, &vfs) != 0 || vfs.f_blocks == 0) return false;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < floor;
}

}  // namespace velorn::core::fs
