#include "core/src/fs/share_path.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace velorn::core::fs {
namespace {

// Top-level folders of the operating system itself.
constexpr std::array<std::string_view, 17> k_system_roots{
    "bin", "boot", "dev", "etc", "lib", "lib32", "lib64", "libx32", "opt",
    "proc", "run", "sbin", "srv", "sys", "usr", "var", "lost+found"};

// Folders of a mounted Windows system drive, matched anywhere in the lower-cased path.
constexpr std::array<std::string_view, 6> k_windows_system{
    "/windows", "/program files", "/programdata", "/appdata", "/$recycle.bin", "/system volume information"};

}  // namespace

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (const auto& part : outer) {
        if (part.empty()) continue;  // a trailing separator
        while (i != inner.end() && i->empty()) ++i;
        if (i == inner.end() || *i != part) return false;
        ++i;
    }
    return true;
}

std::optional<std::string_view> share_path_allowed(const std::filesystem::path& path,
                                                   const std::optional<std::filesystem::path>& home,
                                                   std::span<const std::filesystem::path> protected_dirs) {
    if (!path.is_absolute()) return "invalid";
    for (const auto& part : path) {
        if (part == "..") return "invalid";
    }
    const std::filesystem::path rel = path.relative_path();
    if (rel.empty() || std::all_of(rel.begin(), rel.end(), [](const auto& p) { return p.empty() || p == "."; }))
        return "root";
    if (home && path_within(*home, path)) return "home";
    for (const auto& part : rel) {
        if (part.native().starts_with('.') && part != ".") return "hidden";
    }
    const std::string& top = rel.begin()->native();
    if (std::find(k_system_roots.begin(), k_system_roots.end(), top) != k_system_roots.end() || top.starts_with("lib"))
        return "system";
    std::string lower = path.generic_string();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (std::string_view s : k_windows_system) {
        if (lower.find(s) != std::string::npos) return "system";
    }
    for (const auto& p : protected_dirs) {
        if (path_within(path, p) || path_within(p, path)) return "appdata";
    }
    return std::nullopt;
}

}  // namespace velorn::core::fs
