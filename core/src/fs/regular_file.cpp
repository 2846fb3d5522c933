#include "core/src/fs/regular_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

constexpr std::size_t k_read_chunk = 65536;

// Room for what the file's size says is left, and one byte more so the read that finds the end needs
// no larger buffer. Only a first guess: the file may grow meanwhile, and a file of /proc reads as size 0.
std::size_t first_read_room(int fd, std::uint64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return k_read_chunk;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0 || st.st_size <= at) return k_read_chunk;
    const auto left = static_cast<std::uint64_t>(st.st_size - at);
    return static_cast<std::size_t>(std::min(left, max_bytes)) + 1;
}

}  // namespace

ReadBytes read_up_to(int fd, std::uint64_t max_bytes) {
    std::string bytes(first_read_room(fd, max_bytes), '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(used + std::max(used, k_read_chunk));
        // One byte past the bound at most: enough to know it is passed.
        std::size_t room = bytes.size() - used;
        if (const std::uint64_t left = max_bytes - used; left < room) room = static_cast<std::size_t>(left) + 1;
        const auto n = ::read(fd, bytes.data() + used, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ReadFailure{OpenFailure{errno}});
        if (n == 0) {
            bytes.resize(used);
            return bytes;
        }
        used += static_cast<std::size_t>(n);
        if (used > max_bytes) return std::unexpected(ReadFailure{.too_large = true});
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
