#pragma once
// Whether a folder the user picked may receive a clone or be linked: not the root, the home folder or
// a folder above it, a hidden folder, a system folder or one of the application's own folders.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::app::git {

struct FolderPolicy {
    std::optional<std::filesystem::path> home;
    std::vector<std::filesystem::path> app_dirs;  // configuration, data, cache, logs
};

// The canonical folder (deepest existing ancestor resolved, the rest appended), or the refusal word:
// "invalid", "root", "home", "hidden", "system" or "appdata". Touches the disk.
std::expected<std::filesystem::path, std::string> check_picked_folder(const FolderPolicy& policy, std::string_view path);

}  // namespace velorn::app::git
