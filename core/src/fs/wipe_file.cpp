#include "core/src/fs/wipe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "core/src/fs/regular_file.hpp"

namespace velorn::core::fs {

namespace {

// Zeros over [from, to) of `fd`; false when a write failed (a full disk, say).
bool zero_range(int fd, std::uint64_t from, std::uint64_t to) noexcept {
    static constexpr std::array<char, 65536> k_zeros{};
    while (from < to) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, k_zeros.size()));
        const ssize_t w = ::pwrite(fd, k_zeros.data(), n, static_cast<off_t>(from));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        from += static_cast<std::uint64_t>(w);
    }
    return true;
}

// Zeros over every byte the regular file `fd` holds, flushed. Only its data is written over: a hole
// holds nothing, and writing it would take as much disk as the file's length claims (a sparse file of
// terabytes would fill the disk). Where the file system cannot tell data from holes, the whole length.
void zero_whole(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = 0;
    while (at < size) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole up to the end
            (void)zero_range(fd, at, size);
            break;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        const std::uint64_t end = hole < 0 ? size : std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
        if (!zero_range(fd, static_cast<std::uint64_t>(data), end)) break;
        at = end;
    }
    ::fsync(fd);
}

}  // namespace

int wipe_and_unlink(const std::filesystem::path& path) noexcept {
    // Checked and overwritten through one descriptor: a pipe or link put in the file's place is never
    // opened for writing, and the size is that of the file opened.
    if (auto fd = open_regular(path, O_WRONLY | O_NOFOLLOW)) zero_whole(fd->get());
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int wipe_and_unlink_at(int dirfd, const char* name) noexcept {
    UniqueFd named(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (named.get() >= 0) {
        if (auto fd = reopen_regular(named.get(), O_WRONLY)) zero_whole(fd->get());
    }
    return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno;
}

}  // namespace velorn::core::fs
