#include "core/src/sync/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace velorn::core::sync {

Result<FileWriter> FileWriter::create_fresh(const std::filesystem::path& path) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(Error::from_errno(errno));
    return FileWriter(fd);
}

FileWriter::~FileWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<> FileWriter::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<> FileWriter::finish() {
    const int fd = std::exchange(m_fd, -1);
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::from_errno(err));
    }
    if (::close(fd) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
}

std::string conflict_copy_name(std::string_view name, std::string_view stamp) {
    const std::string tag = " (çakışma " + std::string(stamp) + ")";
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= 12) {
        return std::string(name.substr(0, dot)) + tag + std::string(name.substr(dot));
    }
    return std::string(name) + tag;
}

Result<std::filesystem::path> keep_as_conflict_copy(const std::filesystem::path& file, std::string_view stamp) {
    const std::string name = file.filename().string();
    for (int n = 1; n < 100; ++n) {
        const std::string suffix = n == 1 ? std::string(stamp) : std::string(stamp) + " " + std::to_string(n);
        const std::filesystem::path target = file.parent_path() / conflict_copy_name(name, suffix);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST) return fail(Error::from_errno(errno));
    }
    return fail(Error::from_errno(EEXIST));
}

}  // namespace velorn::core::sync
