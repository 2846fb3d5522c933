#pragma once
// The folder a pulled file (or folder) is written in, opened from its root's folder one name at a time
// with no link followed, so that what the pull writes after its checks goes to the folder it checked: a
// folder of the path that a local program swaps for a link meanwhile (to a folder outside the root, or
// anywhere) is never written through. Blocks on the file system.

#include <filesystem>
#include <functional>

#include "core/src/base/error.hpp"
#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::sync {

// `folder` (at or below `root_dir` once links are resolved, as check_inside_root gives it, or named
// below `root_dir` as given) opened
// O_RDONLY | O_DIRECTORY from the root's folder; with `make`, the folders missing on the way are made.
// Fails "ELOOP" when a name on the way is a link (or no longer a folder) or `folder` lies outside the
// root, else with the errno of the step that failed.
Result<fs::UniqueFd> open_folder_below_root(const std::filesystem::path& root_dir, const std::filesystem::path& folder,
                                            bool make);

// A name in a folder opened so: what is renamed or removed there goes through the folder's descriptor.
struct EntryBelowRoot {
    fs::UniqueFd folder;
    std::string name;

    // The entry through its folder, by a name any path call takes (the folder wherever it is now).
    std::filesystem::path at() const;
};
// The folder of `path` opened as open_folder_below_root does, and its last name; fails as that does
// (and "EINVAL" for a path with no name below the root's folder).
Result<EntryBelowRoot> open_entry_below_root(const std::filesystem::path& root_dir, const std::filesystem::path& path,
                                             bool make);

// The moments of a pulled file's write, each after every check made before it: `Folders` before the
// folders it goes in are opened (made where missing); `Place` before a local file at its name is kept
// as a conflict copy and the new version is put in its place; `Move` before a file the service moved
// is renamed to its new name (the target); `Delete` before a file, or a folder left empty, that the
// service deleted is removed (the target).
enum class PullWriteStep { Folders, Place, Move, Delete };
// Tests only: called with the step and the target at each of those moments (none: not called).
void set_pull_write_test_hook(std::function<void(PullWriteStep, const std::filesystem::path& target)> hook);
void pull_write_test_point(PullWriteStep step, const std::filesystem::path& target);

}  // namespace velorn::core::sync
