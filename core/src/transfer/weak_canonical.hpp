#pragma once
// Canonical forms of paths whose last components may not exist yet.

#include <filesystem>
#include <optional>

namespace velorn::core::transfer {

// The deepest existing ancestor resolved by the file system, the missing components appended
// unchanged. None for a relative path, a path with a ".." component, or one whose existing part
// cannot be resolved (a dangling link on the way included).
std::optional<std::filesystem::path> weak_canonicalize(const std::filesystem::path& path);

// Component-wise: `inner` is `outer` or lies below it.
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace velorn::core::transfer
