#pragma once
// File operations inside a shared root, each path opened beneath the root's descriptor so that a
// link swapped in after a check cannot lead out of the share. Blocking.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/fs/unique_fd.hpp"
#include "core/src/link/chan/fs/folder_listing.hpp"
#include "core/src/link/chan/fs/records.hpp"

namespace velorn::core::link::chan::fs {

using FdResult = std::expected<core::fs::UniqueFd, FsCode>;

// not-found -> NotFound; denied or exists -> Denied; read-only file system -> ReadOnly; a path that
// would leave the root -> Escape; anything else -> Io.
FsCode fs_io_code(int err);

// A folder as the file system knows it, whatever path leads to it.
struct FolderId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FolderId&) const = default;
};
// None when the path cannot be read.
std::optional<FolderId> folder_id(const std::filesystem::path& path);

class ShareRoot {
public:
    // Gone when `root` cannot be opened or no longer names the folder `id` (a volume unmounted
    // leaves the folder it was mounted on behind, under the same path).
    static std::expected<ShareRoot, FsCode> open(const std::filesystem::path& root, const FolderId& id);

    // `rel` as share_resolve cut it ("" for the root). Links are followed only while they stay beneath.
    FdResult open(const std::string& rel, int flags, mode_t mode = 0) const;
    // A regular file opened for I/O with `flags` (O_RDONLY, O_WRONLY, O_TRUNC): the path is named first
    // and opened only once it is known to be one, so a pipe or device there is never opened (Denied).
    // With O_CREAT a missing file is made new, never opened when something else appears meanwhile.
    FdResult open_regular(const std::string& rel, int flags, mode_t mode = 0) const;
    std::expected<struct stat, FsCode> stat(const std::string& rel) const;
    // The folder's entries in listing order (FolderListing::sort): links whose target lies outside the
    // root or cannot be read are left out.
    std::expected<FolderListing, FsCode> scan(const std::string& rel) const;
    std::expected<void, FsCode> mkdir(const std::string& rel) const;
    // Fails with Denied when the destination exists, also when it appears meanwhile.
    std::expected<void, FsCode> rename(const std::string& from, const std::string& to) const;
    // A folder goes with everything in it; links are removed, never followed.
    std::expected<void, FsCode> remove(const std::string& rel) const;

private:
    explicit ShareRoot(core::fs::UniqueFd fd) : m_fd(std::move(fd)) {}
    // The parent folder's descriptor and the leaf name.
    std::expected<std::pair<core::fs::UniqueFd, std::string>, FsCode> parent(const std::string& rel) const;

    core::fs::UniqueFd m_fd;
};

// Unix milliseconds of a modification time, 0 before 1970.
std::uint64_t fs_mtime_ms(const struct stat& st);
FsEntry fs_entry_from_stat(std::string name, const struct stat& st);

}  // namespace velorn::core::link::chan::fs
