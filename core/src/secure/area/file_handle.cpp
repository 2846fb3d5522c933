#include "core/src/secure/area/file_handle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/fs/regular_file.hpp"

namespace velorn::core::secure::area {

Result<FileHandle> FileHandle::open_read(const std::filesystem::path& path) {
    // Regular files only: a pipe's open would wait for a writer, a device's could take a terminal.
    auto fd = core::fs::open_regular(path);
    if (!fd) return fd.error().not_regular() ? fail("io", "not a regular file") : fail(Error::from_errno(fd.error().os_errno));
    return FileHandle(fd->release());
}

Result<std::uint64_t> FileHandle::length() const {
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return fail(Error::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> FileHandle::read_full(std::uint8_t* data, std::size_t size) const {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(m_fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<> FileHandle::write_all(const std::uint8_t* data, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

void FileHandle::close() noexcept {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
}

}  // namespace velorn::core::secure::area
