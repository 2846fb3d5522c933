#pragma once
// Canonical paths for the guard: absolute, without "..", the deepest existing ancestor resolved to the
// file system's final path (links followed) and the components that do not exist yet appended as they
// are. The sync engine shares this rule for the folders it is given.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velorn::app::pathguard {

std::optional<std::filesystem::path> weak_canonicalize(std::string_view path);

// Component by component: `inner` is `outer` or lies below it. Separators repeat and "." parts do not
// count; every other component compares exactly.
bool path_under(const std::filesystem::path& inner, const std::filesystem::path& outer);
bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velorn::app::pathguard
