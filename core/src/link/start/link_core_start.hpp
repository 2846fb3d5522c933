#pragma once
// The core link services' start-up: the link data folder, the link settings and the grants, in their
// fixed order, once per process.

#include <filesystem>
#include <optional>

#include "core/src/base/error.hpp"

namespace velorn::core::link::start {

// The link data folder without a data folder, for the core and the application alike: this user's
// private "velorn-link" fallback, or the private "velorn" one while only that holds link files (where
// a core host kept them before); "dir_not_private" when what stands there is not safe to use.
Result<std::filesystem::path> link_fallback_folder();
// The application's data folder, else link_fallback_folder().
Result<std::filesystem::path> resolve_link_folder();
// Set once; later attempts are dropped.
void set_link_data_folder(const std::filesystem::path& folder);
// Sets it whether or not it was set (tests: each case its own folder within one process).
void replace_link_data_folder(const std::filesystem::path& folder);
std::optional<std::filesystem::path> link_data_folder();

// Runs the steps in order; a step's trouble never stops the next. Never fails.
void link_core_start();

}  // namespace velorn::core::link::start
