#pragma once
// Whether a folder the user picked may become a shared or synchronised root.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace velorn::core::fs {

// Nothing when allowed, else the refusal: "invalid", "root", "home", "hidden", "system" or "appdata".
// `path` is canonical (deepest existing ancestor resolved, the rest appended); `home` is the user's home
// folder when known; `protected_dirs` are the application's own folders.
std::optional<std::string_view> share_path_allowed(const std::filesystem::path& path,
                                                   const std::optional<std::filesystem::path>& home,
                                                   std::span<const std::filesystem::path> protected_dirs);

// Component-wise: `inner` is `outer` or lies below it.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace velorn::core::fs
