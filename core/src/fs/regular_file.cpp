#include "core/src/fs/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace velorn::core::fs {

RegularFd reopen_regular(int path_fd, int flags) {
    struct stat st {};
    if (::fstat(path_fd, &st) != 0) return std::unexpected(OpenFailure{errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{});
    // Through the descriptor's own link in /proc: the same file, whatever its path names by now.
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
    UniqueFd fd(::open(self.c_str(), (flags & ~(O_CREAT | O_NOFOLLOW)) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(OpenFailure{errno});
    if (!(flags & O_NONBLOCK)) {
        const int now = ::fcntl(fd.get(), F_GETFL);
        if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return std::unexpected(OpenFailure{errno});
    }
    return fd;
}

RegularFd open_regular(const std::filesystem::path& path, int flags) {
    const UniqueFd named(::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)));
    if (!named.valid()) return std::unexpected(OpenFailure{errno});
    return reopen_regular(named.get(), flags);
}

}  // namespace velorn::core::fs
