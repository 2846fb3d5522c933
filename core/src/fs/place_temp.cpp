#include "core/src/fs/place_temp.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::fs {

void unmark_placed(UniqueFd& fd) {
    if (!fd.valid()) return;
    clear_part_owner(fd.get());
    (void)fd.close();
}

namespace {

// Renames `temp` to `target` only while nothing is there.
bool move_no_replace(int dir_fd, const char* temp, const char* target) {
    if (::renameat2(dir_fd, temp, dir_fd, target, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without the no-replace rename: a hard link fails the same way on a taken name.
    if (::linkat(dir_fd, temp, dir_fd, target, 0) != 0) return false;
    ::unlinkat(dir_fd, temp, 0);
    return true;
}

}  // namespace

std::expected<void, PlaceFailure> place_marked_temp_at(UniqueFd& fd, int dir_fd, const char* temp, const char* target,
                                                       TempSync sync, TempTarget into) {
    if (::fsync(fd.get()) != 0 && !(sync == TempSync::WhereSupported && errno == EINVAL))
        return std::unexpected(PlaceFailure{PlaceFailure::Step::Sync, errno});
    const bool moved = into == TempTarget::Replace ? ::renameat(dir_fd, temp, dir_fd, target) == 0
                                                   : move_no_replace(dir_fd, temp, target);
    if (!moved) return std::unexpected(PlaceFailure{PlaceFailure::Step::Move, errno});
    unmark_placed(fd);
    return {};
}

std::expected<void, int> sync_folder(const std::filesystem::path& dir) {
    UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return std::unexpected(errno);
    if (::fsync(d.get()) != 0 && errno != EINVAL) return std::unexpected(errno);
    return {};
}

}  // namespace velorn::core::fs
