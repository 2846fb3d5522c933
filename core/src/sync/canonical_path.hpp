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

}  // namespace velorn::core::sync
