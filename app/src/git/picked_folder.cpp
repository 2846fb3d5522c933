#include "app/src/git/picked_folder.hpp"

#include "core/src/fs/share_path.hpp"
#include "core/src/sync/canonical_path.hpp"

namespace velorn::app::git {

std::expected<std::filesystem::path, std::string> check_picked_folder(const FolderPolicy& policy, std::string_view path) {
    if (path.empty()) return std::unexpected("invalid");
    const std::filesystem::path given(path);
    if (!given.is_absolute()) return std::unexpected("invalid");
    for (const auto& part : given)
        if (part == "..") return std::unexpected("invalid");
    auto canonical = core::sync::weak_canonicalize(given);
    if (!canonical) return std::unexpected("invalid");
    std::optional<std::filesystem::path> home = policy.home;
    if (home) {
        if (auto h = core::sync::weak_canonicalize(*home)) home = *h;
    }
    std::vector<std::filesystem::path> dirs;
    for (const auto& d : policy.app_dirs) dirs.push_back(core::sync::weak_canonicalize(d).value_or(d));
    if (auto refused = core::fs::share_path_allowed(*canonical, home, dirs)) return std::unexpected(std::string(*refused));
    return *canonical;
}

}  // namespace velorn::app::git
