#include "app/src/download/move_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velorn::app::download {

namespace fs = std::filesystem;

namespace {
Error io(int err) { return Error::message("io: " + Error::from_errno(err).text()); }
}  // namespace

Result<> move_file(const fs::path& source, const fs::path& target) {
    if (::link(source.c_str(), target.c_str()) == 0) {
        ::unlink(source.c_str());
        return {};
    }
    const int err = errno;
    std::error_code ec;
    if (err == EEXIST || fs::exists(fs::symlink_status(target, ec))) return fail(Error::message("exists"));
    // No hard links here (another file system kind): rename without replacing.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return fail(Error::message("exists"));
        return fail(io(errno));
    }
    return {};
}

Result<> drop_leading_bytes(const fs::path& file, std::uint64_t offset) {
    const fs::path tmp(file.native() + ".tmp");
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(io(errno));
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return fail(io(err));
    }
    loff_t from = static_cast<loff_t>(offset);
    int err = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, &from, out, nullptr, 1 << 30, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
    }
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return fail(io(err));
    }
    return {};
}

}  // namespace velorn::app::download
