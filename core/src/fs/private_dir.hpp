#pragma once
// A folder of this user's alone (0700), for files that tell others what the user did or hold.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::fs {

// Makes `folder` (and its missing parents, as usual) readable by this user alone; one that an earlier
// version left open to others is narrowed. A link or another user's folder in its place is left alone.
// Failures are ignored: the files written there keep their own modes.
void make_private_dir(const std::filesystem::path& folder);

// Whether `folder` is a folder (not a link) of this user's, closed to group and others.
bool is_private_dir(const std::filesystem::path& folder);

// The folder for data kept when there is no data folder: `name` in $XDG_RUNTIME_DIR, else
// "<name>-<uid>" in the temporary folder. Made 0700 when missing; one standing there that is a link,
// another user's or open to group or others is refused ("dir_not_private"), never used or changed.
Result<std::filesystem::path> private_fallback_dir(std::string_view name);
// The same with the runtime folder (null or empty: none) and the temporary folder given.
Result<std::filesystem::path> private_fallback_dir_in(const char* runtime_dir,
                                                      const std::filesystem::path& temp_dir,
                                                      std::string_view name);
// Where private_fallback_dir(name) is, when a private folder of this user's already stands there;
// nothing is made.
std::optional<std::filesystem::path> existing_private_fallback_dir(std::string_view name);

}  // namespace velorn::core::fs
