#include "app/src/download/move_file.hpp"

#include <fcntl.h>
#include <stdio.h>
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

}  // namespace velorn::app::download
