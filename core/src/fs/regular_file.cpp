#include "core/src/fs/regular_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

ReadBytes read_up_to(int fd, std::uint64_t max_bytes) {
    std::string bytes;
    char buf[65536];
    for (;;) {
        // One byte past the bound at most: enough to know it is passed.
        const std::uint64_t left = max_bytes - bytes.size();
        const auto n = ::read(fd, buf, left >= sizeof buf ? sizeof buf : static_cast<std::size_t>(left) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ReadFailure{OpenFailure{errno}});
        if (n == 0) return bytes;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes) return std::unexpected(ReadFailure{.too_large = true});
    }
}

ReadBytes read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    const auto fd = open_regular(path);
    if (!fd) return std::unexpected(ReadFailure{fd.error()});
    return read_up_to(fd->get(), max_bytes);
}

namespace {

constexpr int k_open_tries = 8;

// openat2 with `resolve`; EAGAIN (a rename or mount racing a restricted lookup, or a lease) is tried again.
int openat_how(int dirfd, const char* rel, int flags, mode_t mode, std::uint64_t resolve) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = resolve;
    int fd = -1;
    for (int tries = 0; tries < k_open_tries; ++tries) {
        fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return fd;
}

}  // namespace

RegularFd open_or_create_regular(int dirfd, const char* rel, int flags, mode_t mode, std::uint64_t resolve) {
    for (int tries = 0; tries < k_open_tries; ++tries) {
        const UniqueFd named(openat_how(dirfd, rel, O_PATH | (flags & O_NOFOLLOW), 0, resolve));
        if (named.valid()) return reopen_regular(named.get(), flags);
        if (errno != ENOENT || !(flags & O_CREAT)) return std::unexpected(OpenFailure{errno});
        // O_EXCL: only a file this call makes is opened.
        const int created = openat_how(dirfd, rel, (flags & ~O_TRUNC) | O_EXCL | O_NOCTTY, mode, resolve);
        if (created >= 0) return UniqueFd(created);
        // Something appeared between the two: name it again. A link whose target is missing stays
        // in the way and ends the tries.
        if (errno != EEXIST) return std::unexpected(OpenFailure{errno});
    }
    return std::unexpected(OpenFailure{});
}

}  // namespace velorn::core::fs
