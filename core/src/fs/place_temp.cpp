#include "core/src/fs/place_temp.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

std::atomic<int> g_place_renameat2_errno{0};
std::atomic<int> g_place_linkat_errno{0};
std::atomic<void (*)()> g_place_before_name_taken{nullptr};

int no_replace_rename(int dir_fd, const char* temp, const char* target) {
    if (const int forced = g_place_renameat2_errno.load(std::memory_order_relaxed); forced != 0) {
        errno = forced;
        return -1;
    }
    return ::renameat2(dir_fd, temp, dir_fd, target, RENAME_NOREPLACE);
}

int hard_link(int dir_fd, const char* temp, const char* target) {
    if (const int forced = g_place_linkat_errno.load(std::memory_order_relaxed); forced != 0) {
        errno = forced;
        return -1;
    }
    return ::linkat(dir_fd, temp, dir_fd, target, 0);
}

// Renames `temp` to `target` only while nothing is there.
bool move_no_replace(int dir_fd, const char* temp, const char* target) {
    if (no_replace_rename(dir_fd, temp, target) == 0) return true;
    // EINVAL: a file system without the no-replace rename; ENOSYS: a kernel (or filter) without renameat2.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A hard link fails the same way on a taken name.
    if (hard_link(dir_fd, temp, target) == 0) {
        ::unlinkat(dir_fd, temp, 0);
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
    // No hard links either: claim the name with an empty file of our own, then rename over it.
    if (auto hook = g_place_before_name_taken.load(std::memory_order_relaxed)) hook();
    UniqueFd claim(::openat(dir_fd, target, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!claim.valid()) return false;  // EEXIST: the name is taken
    (void)claim.close();
    if (::renameat(dir_fd, temp, dir_fd, target) == 0) return true;
    const int err = errno;
    ::unlinkat(dir_fd, target, 0);
    errno = err;
    return false;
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

void set_place_temp_test_hooks(PlaceTempTestHooks hooks) {
    g_place_renameat2_errno.store(hooks.renameat2_errno, std::memory_order_relaxed);
    g_place_linkat_errno.store(hooks.linkat_errno, std::memory_order_relaxed);
    g_place_before_name_taken.store(hooks.before_name_taken, std::memory_order_relaxed);
}

std::expected<void, int> sync_folder(const std::filesystem::path& dir) {
    UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return std::unexpected(errno);
    if (::fsync(d.get()) != 0 && errno != EINVAL) return std::unexpected(errno);
    return {};
}

}  // namespace velorn::core::fs
