#pragma once
// What keeps a push from deleting the user's files everywhere when a root only looks empty: the mount
// point of a drive that is not mounted, a folder another program emptied. Each of this device's folder
// roots holds a marker file; a root whose marker is gone while it is empty is not scanned, and a pass
// that would delete every file of a root (or most of a large one) holds those deletions back until
// the user confirms them with a rescan. The files below a folder inside a root where a drive was
// mounted are held the same way while it is not. Blocks on the file system.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::sync {

// Kept at the top of every folder root of this device; never synced.
inline constexpr std::string_view k_root_marker = ".velorn-root";
// Deletions of at least this many files that are more than half of a root's files are held too.
inline constexpr std::size_t k_mass_delete_min = 50;

enum class RootMarker { Present, Created, MissingWhileEmpty };

// Checks the marker of `root`, creating it where that is safe: the index holds no file of the root yet
// (a new root) or the folder has something in it (a root from before markers, or one whose marker
// the user removed). An empty folder without its marker whose files the index knows is left as it is.
RootMarker check_root_marker(const std::filesystem::path& root, std::size_t indexed_files);

// Whether another file system than its parent folder's is mounted on `folder` (a missing or unreadable
// folder is not a mount point).
bool is_mount_point(const std::filesystem::path& folder);

// Makes the marker (nothing when it exists).
Result<> create_root_marker(const std::filesystem::path& root);

// Whether deleting `deletes` of a root's `indexed_files` files needs the user's word first.
bool deletes_need_confirmation(std::size_t deletes, std::size_t indexed_files);

enum class HoldReason { MarkerMissing, MostFilesGone };

struct HeldDeletes {
    std::string local_path;
    std::size_t deletes = 0;
    std::size_t files = 0;
    HoldReason reason = HoldReason::MostFilesGone;

    bool operator==(const HeldDeletes&) const = default;
};

// Whether the user's confirmation covers this hold: the same root held for the same reason (or
// confirmed as emptied), with no more deletions than the user was told of (the root's file count may
// have moved meanwhile). A hold that grew since the user was asked waits for a new answer.
bool hold_confirmed(const std::vector<HeldDeletes>& confirmed, const HeldDeletes& hold);

// The failure a push ends with while deletions are held: code "deletes_held" and the user's text.
Error held_deletes_error(const std::vector<HeldDeletes>& held);

}  // namespace velorn::core::sync
