#include "core/src/fs/move_held.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velorn::core::fs {

namespace {
bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

std::expected<void, OpenFailure> move_held(int fd, const std::filesystem::path& source,
                                           const std::filesystem::path& target) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) return std::unexpected(OpenFailure{errno});
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        struct stat now {};
        if (::lstat(source.c_str(), &now) == 0 && same_inode(now, held)) ::unlink(source.c_str());
        return {};
    }
    const int err = errno;
    struct stat there {};
    if (err == EEXIST || ::lstat(target.c_str(), &there) == 0) return std::unexpected(OpenFailure{EEXIST});
    // No hard links here (another file system kind): rename without replacing, then look at what moved.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(OpenFailure{errno});
    if (::lstat(target.c_str(), &there) == 0 && same_inode(there, held)) return {};
    // Another file was under the name: it goes back, or at least out of the target's place.
    if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, source.c_str(), RENAME_NOREPLACE) != 0) ::unlink(target.c_str());
    return std::unexpected(OpenFailure{});
}

}  // namespace velorn::core::fs
