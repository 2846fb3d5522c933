#pragma once
// Opening a file for I/O only when it is a regular one. The path is first opened O_PATH and checked,
// so a pipe, socket or device is never opened for reading or writing: a pipe's open would wait for a
// writer, a terminal could become this process's, a tape would rewind when closed.

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::fs {

// Why a file was not opened: the errno of the failing call, or 0 when the path names something other
// than a regular file (a folder, pipe, socket or device).
struct OpenFailure {
    int os_errno = 0;
    bool not_regular() const { return os_errno == 0; }
};

using RegularFd = std::expected<UniqueFd, OpenFailure>;

// `path_fd` names the file (an O_PATH descriptor is enough); the new descriptor is opened with
// `flags` (O_RDONLY, O_WRONLY, O_TRUNC, ...) and O_CLOEXEC. The open itself never waits: a file another
// program holds a lease on fails with EWOULDBLOCK. The result blocks unless `flags` has O_NONBLOCK.
RegularFd reopen_regular(int path_fd, int flags);

// The same for a path, links followed unless `flags` has O_NOFOLLOW (a link is then not a regular
// file). Blocking only as long as reading the folders takes.
RegularFd open_regular(const std::filesystem::path& path, int flags = O_RDONLY);

// Why a file was not read whole: `too_large` when it holds more than the bound (at most one byte
// past it is read), else as for opening, or the errno of a failed read.
struct ReadFailure {
    OpenFailure open;
    bool too_large = false;
};

using ReadBytes = std::expected<std::string, ReadFailure>;

// The rest of `fd` up to its end, when that is at most `max_bytes`. The file's size is not trusted:
// it may grow meanwhile, and a file of /proc reads as size 0.
ReadBytes read_up_to(int fd, std::uint64_t max_bytes);

// The whole of a regular file (links followed) of at most `max_bytes`.
ReadBytes read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The same for `rel` under the folder `dirfd` (AT_FDCWD: the working folder), looked up with openat2's
// `resolve` flags, and with O_CREAT making the file when nothing has the name: a file already there is
// opened (and truncated) only when regular, a new one only as one this call made (O_EXCL). Something
// that keeps taking the name's place, or a link to nothing, is not a regular file.
RegularFd open_or_create_regular(int dirfd, const char* rel, int flags, mode_t mode, std::uint64_t resolve = 0);

}  // namespace velorn::core::fs
