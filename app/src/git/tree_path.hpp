#pragma once
// The rules on a repository path the client writes or stages in a working tree, shared by the pull's
// placement and the commit's path list. Blocking where it touches the disk.

#include <filesystem>
#include <string_view>

namespace velorn::app::git {

// Relative and made of plain names: no empty, "." or ".." part, no part naming the git folder in any
// letter case (a case-folding file system takes ".GIT" for it), no NUL in a part. A backslash is an
// ordinary character of a name.
bool tree_path_plain(std::string_view path);

// Checks the folders on the way to `path` under `workdir` (not `path` itself), making missing ones
// when `create`: each must be a real folder, as a link on the way leads out of the working tree.
// 0; ELOOP for a link on the way; ENOTDIR for another non-folder; else the errno of the failure.
// Without `create` a missing folder ends the walk with 0: nothing further down exists.
int folders_on_the_way(const std::filesystem::path& workdir, std::string_view path, bool create);

}  // namespace velorn::app::git
