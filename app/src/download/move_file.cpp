#include "app/src/download/move_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/src/fs/regular_file.hpp"

namespace velorn::app::download {

namespace fs = std::filesystem;

namespace {
Error io(int err) { return Error::message("io: " + Error::from_errno(err).text()); }

// `path` still names the file `held` describes, judged without following a link.
bool same_file(const fs::path& path, const struct stat& held) {
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}
}  // namespace

Result<> move_file(const fs::path& source, const fs::path& target, std::uint64_t size) {
    auto held = core::fs::open_regular(source, O_RDONLY | O_NOFOLLOW);
    if (!held) {
        if (held.error().not_regular()) return fail(Error::message("io: not a regular file"));
        return fail(io(held.error().os_errno));
    }
    struct stat st {};
    if (::fstat(held->get(), &st) != 0) return fail(io(errno));
    if (static_cast<std::uint64_t>(st.st_size) != size) return fail(Error::message("io: the file changed"));
    // The link is made to the file opened above, whatever its name holds by now.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(held->get());
    if (::linkat(AT_FDCWD, by_fd.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        if (same_file(source, st)) ::unlink(source.c_str());
        return {};
    }
    const int err = errno;
    std::error_code ec;
    if (err == EEXIST || fs::exists(fs::symlink_status(target, ec))) return fail(Error::message("exists"));
    // No hard links here (another file system kind): rename without replacing.
    if (!same_file(source, st)) return fail(Error::message("io: the file changed"));
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) return fail(Error::message("exists"));
        return fail(io(errno));
    }
    return {};
}

}  // namespace velorn::app::download
