#pragma once
// The single gate for places that downloads and archive extraction write to.

#include <filesystem>
#include <string_view>

#include "app/src/pathguard/held_path.hpp"
#include "app/src/transfer/common/path_access.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::transfer::common {

// The canonical form of `path` when it lies inside (component-wise) one of the granted roots; else
// the refusal text. Relative paths, ".." and unresolvable paths are refused.
Result<std::filesystem::path> check_download_dest(PathAccess& access, std::string_view path);

// check_download_dest, and nothing may exist (without following links) at the path as sent or at
// its canonical form: "exists".
Result<std::filesystem::path> check_new_dest(PathAccess& access, std::string_view path);

// check_download_dest, and the folder the new file goes into held (pathguard/held_path.hpp), so that
// what is written by the held name stays in the checked folder whatever its path names later. The
// refusal text also when the folder is no longer the checked one; else the system's failure. With
// `make`, the folders missing below the granted root are made first (pathguard::hold_new_file_making).
enum class MissingFolders { leave, make };
Result<pathguard::HeldPath> hold_download_dest(PathAccess& access, std::string_view path,
                                               MissingFolders missing = MissingFolders::leave);

// Whether something exists at `path`, without following a link; a failing test counts as nothing.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace velorn::app::transfer::common
