#pragma once
// The canonical form of a path that may not exist yet: the deepest existing ancestor resolved (links
// followed), the missing rest appended as written. Blocks on the file system.

#include <filesystem>
#include <optional>

namespace velorn::core::sync {

// None for a relative path, a path with a ".." component, or one none of whose ancestors resolves.
std::optional<std::filesystem::path> weak_canonicalize(const std::filesystem::path& path);

// `inner` is `outer` or lies below it, compared component by component.
bool path_at_or_below(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Looked at without following a final link.
bool exists_no_follow(const std::filesystem::path& p);
bool is_regular_no_follow(const std::filesystem::path& p);
bool is_folder_no_follow(const std::filesystem::path& p);
// The path is known not to be there (no entry, or a file where a folder of it should be); a failure to
// look (EIO of a failing disk, EACCES) is not known absence.
bool gone_no_follow(const std::filesystem::path& p);

// The first component of `path` below `root` that exists only under another spelling of its name (on a
// file system that does not tell the case of letters apart), or none.
std::optional<std::filesystem::path> spelled_otherwise_below(const std::filesystem::path& root,
                                                             const std::filesystem::path& path);

}  // namespace velorn::core::sync
