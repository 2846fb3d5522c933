#include "core/src/link/chan/fs/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/src/fs/regular_file.hpp"
#include "core/src/link/chan/fs/share_paths.hpp"

namespace velorn::core::link::chan::fs {

using core::fs::UniqueFd;

FsCode fs_io_code(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return FsCode::NotFound;
        case EACCES:
        case EPERM:
        case EEXIST:
        case ENOTEMPTY: return FsCode::Denied;
        case EROFS: return FsCode::ReadOnly;
        case EXDEV:
        case ELOOP: return FsCode::Escape;
        default: return FsCode::Io;
    }
}

namespace {

constexpr int k_open_tries = 8;

int openat_beneath(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve = 0) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    // RESOLVE_NO_XDEV: a volume mounted inside the share is another drive, not part of this one.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | resolve;
    // EAGAIN is a rename or mount racing the lookup, worth another try, or a file another program
    // holds a lease on, whose open without waiting fails for as long as the lease is kept.
    int fd = -1;
    for (int tries = 0; tries < k_open_tries; ++tries) {
        fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN) break;
    }
    return fd;
}

bool is_mount_root(const struct statx& sx) {
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// The fields a listing uses.
struct stat listing_stat(const struct statx& sx) {
    struct stat st {};
    st.st_mode = sx.stx_mode;
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
    st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
    return st;
}

// Folders nested deeper than this are not deleted: each level holds a descriptor and a stack frame,
// and a peer can nest folders without limit by renaming trees into each other.
constexpr int k_remove_depth_max = 256;

std::expected<void, FsCode> remove_tree_at(int parent, const std::string& name, int depth = 0) {
    if (depth >= k_remove_depth_max) return std::unexpected(FsCode::Io);
    // Neither a link nor a volume mounted on the folder is entered.
    const int fd = openat_beneath(parent, name.c_str(), O_RDONLY | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
    if (fd < 0) return std::unexpected(fs_io_code(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::unexpected(fs_io_code(errno));
    }
    std::expected<void, FsCode> result;
    while (auto* e = ::readdir(dir)) {
        const std::string child = e->d_name;
        if (child == "." || child == "..") continue;
        struct stat st {};
        if (::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (auto r = remove_tree_at(fd, child, depth + 1); !r) { result = r; break; }
        } else if (::unlinkat(fd, child.c_str(), 0) != 0) {
            result = std::unexpected(fs_io_code(errno));
            break;
        }
    }
    ::closedir(dir);
    if (!result) return result;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(fs_io_code(errno));
    return {};
}

}  // namespace

std::uint64_t fs_mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

FsEntry fs_entry_from_stat(std::string name, const struct stat& st) {
    const bool dir = S_ISDIR(st.st_mode);
    return FsEntry{std::move(name), dir ? 0 : static_cast<std::uint64_t>(st.st_size), fs_mtime_ms(st), dir};
}

std::optional<FolderId> folder_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<ShareRoot, FsCode> ShareRoot::open(const std::filesystem::path& root, const FolderId& id) {
    UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(FsCode::Gone);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 ||
        FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != id)
        return std::unexpected(FsCode::Gone);
    return ShareRoot(std::move(fd));
}

FdResult ShareRoot::open(const std::string& rel, int flags, mode_t mode) const {
    const int fd = openat_beneath(m_fd.get(), rel.empty() ? "." : rel.c_str(), flags, mode);
    if (fd < 0) return std::unexpected(fs_io_code(errno));
    return UniqueFd(fd);
}

FdResult ShareRoot::open_regular(const std::string& rel, int flags, mode_t mode) const {
    auto fd = core::fs::open_or_create_regular(m_fd.get(), rel.empty() ? "." : rel.c_str(), flags, mode,
                                               RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV);
    if (!fd) return std::unexpected(fd.error().not_regular() ? FsCode::Denied : fs_io_code(fd.error().os_errno));
    return std::move(*fd);
}

std::expected<struct stat, FsCode> ShareRoot::stat(const std::string& rel) const {
    auto fd = open(rel, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(fs_io_code(errno));
    return st;
}

std::expected<FolderListing, FsCode> ShareRoot::scan(const std::string& rel) const {
    auto fd = open(rel, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    const int raw = ::dup(fd->get());
    if (raw < 0) return std::unexpected(fs_io_code(errno));
    DIR* dir = ::fdopendir(raw);
    if (!dir) {
        ::close(raw);
        return std::unexpected(fs_io_code(errno));
    }
    FolderListing listing;
    std::string wire;
    while (auto* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // A name no request could name back (a control character such as a line break, a device
        // name) is not listed.
        if (fs_name_is_bad(name)) continue;
        // One call gives both the entry's fields and whether a volume is mounted on it.
        struct statx sx {};
        if (::statx(raw, e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) != 0) continue;
        struct stat st = listing_stat(sx);
        // A folder another volume is mounted on leads out of the drive: no request could open it.
        if (S_ISDIR(st.st_mode) && is_mount_root(sx)) continue;
        if (S_ISLNK(st.st_mode)) {
            // A link is listed as its target only while the target stays in the share.
            const std::string path = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
            const int t = openat_beneath(m_fd.get(), path.c_str(), O_PATH, 0);
            if (t < 0) continue;
            const bool ok = ::fstat(t, &st) == 0;
            ::close(t);
            if (!ok) continue;
        }
        wire.clear();
        fs_name_append_wire(wire, name);
        const FsEntry fields = fs_entry_from_stat({}, st);
        listing.add(wire, fields.size, fields.mtime, fields.dir);
    }
    ::closedir(dir);
    listing.sort();
    return listing;
}

std::expected<std::pair<UniqueFd, std::string>, FsCode> ShareRoot::parent(const std::string& rel) const {
    const auto slash = rel.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string{} : rel.substr(0, slash);
    std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto fd = open(dir, O_PATH | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    return std::pair{std::move(*fd), std::move(leaf)};
}

std::expected<void, FsCode> ShareRoot::mkdir(const std::string& rel) const {
    auto p = parent(rel);
    if (!p) return std::unexpected(p.error());
    if (::mkdirat(p->first.get(), p->second.c_str(), 0755) != 0) return std::unexpected(fs_io_code(errno));
    return {};
}

std::expected<void, FsCode> ShareRoot::rename(const std::string& from, const std::string& to) const {
    auto a = parent(from);
    if (!a) return std::unexpected(a.error());
    auto b = parent(to);
    if (!b) return std::unexpected(b.error());
    struct stat st {};
    if (::fstatat(a->first.get(), a->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(fs_io_code(errno));
    if (::fstatat(b->first.get(), b->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(FsCode::Denied);
    if (::renameat2(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(fs_io_code(errno));
    return {};
}

std::expected<void, FsCode> ShareRoot::remove(const std::string& rel) const {
    auto p = parent(rel);
    if (!p) return std::unexpected(p.error());
    struct stat st {};
    if (::fstatat(p->first.get(), p->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(fs_io_code(errno));
    if (S_ISDIR(st.st_mode)) {
        // The tree is walked by descriptors with links never followed; O_PATH parents cannot be read,
        // so the walk starts from a readable handle of the parent.
        auto readable = open(rel.find('/') == std::string::npos ? std::string{} : rel.substr(0, rel.find_last_of('/')),
                             O_RDONLY | O_DIRECTORY);
        if (!readable) return std::unexpected(readable.error());
        return remove_tree_at(readable->get(), p->second);
    }
    if (::unlinkat(p->first.get(), p->second.c_str(), 0) != 0) return std::unexpected(fs_io_code(errno));
    return {};
}

}  // namespace velorn::core::link::chan::fs
