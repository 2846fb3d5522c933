#include "app/src/transfer/archive/dest_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace velorn::app::transfer::archive {

Result<DestDir> DestDir::open(const std::filesystem::path& dest, bool create) {
    if (!dest.is_absolute()) return fail(Error::from_errno(EINVAL));
    std::vector<std::string> parts;
    for (const auto& part : dest.relative_path())
        if (!part.empty() && part != ".") parts.push_back(part.string());
    // The folders on the way are only looked up through (no read permission needed), the last is read.
    UniqueFd cur(::open("/", (parts.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) return fail(Error::from_errno(errno));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const int flags = (i + 1 == parts.size() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(cur.get(), parts[i].c_str(), flags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
                return fail(Error::from_errno(errno));
            next = ::openat(cur.get(), parts[i].c_str(), flags);
        }
        if (next < 0) return fail(Error::from_errno(errno));
        cur = UniqueFd(next);
    }
    return DestDir(dest, std::move(cur));
}

Result<UniqueFd> DestDir::make_dirs(std::span<const std::string> parts,
                                    const std::function<Result<>()>& made) const {
    UniqueFd cur(::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!cur.valid()) return fail(Error::from_errno(errno));
    for (const std::string& part : parts) {
        if (::mkdirat(cur.get(), part.c_str(), 0777) == 0) {
            if (made) VL_TRY(made());
        } else if (errno != EEXIST) {
            return fail(Error::from_errno(errno));
        }
        const int next = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(Error::from_errno(errno == ELOOP ? ENOTDIR : errno));
        cur = UniqueFd(next);
    }
    return cur;
}

bool DestDir::exists_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<UniqueFd> DestDir::create_new(int dir, const std::string& name, bool executable) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            executable ? 0777 : 0666);
    if (fd < 0) return fail(Error::from_errno(errno));
    return UniqueFd(fd);
}

Result<bool> DestDir::move_new(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL) return fail(Error::from_errno(errno));
    // A file system without the no-replace rename: a hard link fails the same way on an existing name.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        return fail(Error::from_errno(errno));
    }
    ::unlinkat(dir, from.c_str(), 0);
    return true;
}

}  // namespace velorn::app::transfer::archive
