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

// Zeros over the whole of the regular file `fd`, flushed.
void zero_whole(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    static constexpr std::array<char, 65536> k_zeros{};
    auto left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, k_zeros.size()));
        const ssize_t w = ::write(fd, k_zeros.data(), n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        left -= static_cast<std::uint64_t>(w);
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
