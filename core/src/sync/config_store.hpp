#pragma once
// `config.json` on disk: loading with its one-time repairs of the mirror folder, atomic saving, and the
// default mirror folder. All of it blocks on the disk: run it off async workers.

#include <filesystem>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/sync/config.hpp"

namespace velorn::core::sync {

inline constexpr const char* k_config_file = "config.json";
inline constexpr const char* k_default_mirror_folder = "VelornSync";

// Reads `folder`/config.json. Missing: the empty record. Unreadable or malformed: the file is moved
// aside as "config.json.corrupt-N", a warning is logged and the empty record stands in, so the next
// save never silently replaces the registration it held. Then repairs a mirror root written with "~"
// (saving the record) and moves the mirror folder of earlier versions (home/VelornSync) to the default.
SyncConfig load_sync_config(const std::filesystem::path& folder, KeySealer* sealer);

// Writes `folder`/config.json atomically (temporary sibling, flush, rename). Callers of the live record
// hold the sync record's lock until this returns.
Result<> save_sync_config(const std::filesystem::path& folder, const SyncConfig& config, KeySealer* sealer);

// The default mirror folder: the user's documents folder (XDG_DOCUMENTS_DIR, from the environment or
// user-dirs.dirs) joined with "VelornSync"; without one, home/Documents/VelornSync.
std::string default_sync_folder();

// The home folder: HOME (also when empty), else ".".
std::filesystem::path sync_home_folder();

// Copies a folder tree; links are skipped, existing files replaced. Stops at the first failure.
Result<> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velorn::core::sync
