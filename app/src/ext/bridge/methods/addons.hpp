#pragma once
// Add-ons and dependencies: `addons.list` and `addons.read` (data add-ons' package files), and
// `addons.call` / `deps.call` into a code add-on's or a hidden dependency copy's background script.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

inline constexpr std::size_t k_addon_files_max = 500;
inline constexpr std::uintmax_t k_addon_read_max = 20ull * 1024 * 1024;

// A dependency's hidden copy for `owner`: "<dep>~<owner>".
std::string hidden_copy_id(const std::string& dep, const std::string& owner);

// The files of a data add-on's package folder: relative, "/"-separated, no link followed, none whose
// relative path starts with "."; the first 500 found, sorted.
std::vector<std::string> addon_data_files(const std::filesystem::path& dir);

void ext_addons_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

}  // namespace velorn::app::ext
