#pragma once
// Putting a finished temporary file that carries this process's owner mark (part_owner.hpp) under its
// own name. The mark stays until the file has that name: a crash before the move leaves a marked
// temporary a later sweep removes, and a sweep meanwhile sees a running writer. The file in place
// keeps no mark.

#include <expected>
#include <filesystem>

#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::fs {

// For writers with a move of their own, once it is done: removes the mark from the still-open `fd`
// and closes it. The file is synced and in place, so a late close error says nothing about it.
void unmark_placed(UniqueFd& fd);

// Which step of place_marked_temp_at failed, with its errno.
struct PlaceFailure {
    enum class Step { Sync, Move } step = Step::Move;
    int os_errno = 0;
};

enum class TempSync {
    Required,        // a failed flush fails the placing
    WhereSupported,  // a file system that cannot flush the file (EINVAL) is no failure
};

enum class TempTarget {
    Replace,       // what is at the target's name is replaced
    KeepExisting,  // anything at the target's name stays: the move fails with EEXIST
};

// Flushes the temporary file `fd`, named `temp` in the folder `dir_fd` (AT_FDCWD for paths), renames
// it to `target` (replacing what is there, or not, as `into` says), then unmark_placed. On failure
// `fd` stays open and marked and the temporary stays where it was: the caller removes it. Blocking.
std::expected<void, PlaceFailure> place_marked_temp_at(UniqueFd& fd, int dir_fd, const char* temp, const char* target,
                                                       TempSync sync = TempSync::Required,
                                                       TempTarget into = TempTarget::Replace);

// Flushes the folder `dir`, so that a name just linked, renamed or removed in it survives a crash.
// A file system that cannot flush a folder (EINVAL) is no failure; otherwise the errno. Blocking.
std::expected<void, int> sync_folder(const std::filesystem::path& dir);

// Tests only: what the no-replace rename and the hard link of a KeepExisting move answer instead of
// running (0: the kernel's own answer).
struct PlaceTempTestHooks {
    int renameat2_errno = 0;
    int linkat_errno = 0;
    // Runs where neither answers, just before the name is taken (a file saved meanwhile).
    void (*before_name_taken)() = nullptr;
};
void set_place_temp_test_hooks(PlaceTempTestHooks hooks);

}  // namespace velorn::core::fs
