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

std::expected<void, PlaceFailure> place_marked_temp_at(UniqueFd& fd, int dir_fd, const char* temp, const char* target,
                                                       TempSync sync) {
    if (::fsync(fd.get()) != 0 && !(sync == TempSync::WhereSupported && errno == EINVAL))
        return std::unexpected(PlaceFailure{PlaceFailure::Step::Sync, errno});
    if (::renameat(dir_fd, temp, dir_fd, target) != 0) return std::unexpected(PlaceFailure{PlaceFailure::Step::Move, errno});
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
