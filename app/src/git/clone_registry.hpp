#pragma once
// The registry of local clones, clones.json in the folder "git" of the data folder: which folders
// hold a clone of which repository. Every operation reads the file; callers hold the registry lock.

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/git/git_error.hpp"

namespace velorn::app::git {

class GitState;

struct CloneEntry {
    std::int64_t repo_id = 0;
    std::string path;
    std::string url;
    std::uint64_t added_at = 0;
};

// `data_dir`/git/clones.json
std::filesystem::path clones_json_path(const std::filesystem::path& data_dir);

// The entries in file order; none when the file is missing. A file that cannot be read or parsed is
// moved aside as "clones.json.corrupt-N" and the load fails with code "git", so no caller writes a
// registry rebuilt from nothing over it.
GitResult<std::vector<CloneEntry>> clones_load(const std::filesystem::path& data_dir);
// Replaces the file atomically; code "git" with the system's text on failure.
GitResult<> clones_save(const std::filesystem::path& data_dir, const std::vector<CloneEntry>& entries);

// Under the registry lock: drops the entries for (repoId, path), appends `entry`, saves.
GitResult<> clones_add(GitState& state, const std::filesystem::path& data_dir, const CloneEntry& entry);

// A registered clone that passed the check, with its repository as the check opened it: the command's
// work goes on with this handle (repo_ready first), not a second opening.
struct CheckedClone {
    CloneEntry entry;
    std::shared_ptr<git_repository> repo;
};

// The registered entry of (repoId, path) whose folder still exists and whose "origin" is the entry's
// URL; "not_registered", "missing" or "origin_mismatch" otherwise. Opens the repository: call off the
// GTK thread.
GitResult<CheckedClone> clone_registry_check(GitState& state, const std::filesystem::path& data_dir,
                                           std::int64_t repo_id, const std::string& path);

std::string clone_entry_json(const CloneEntry& entry);          // compact, keys in order
std::string clone_entries_json(const std::vector<CloneEntry>& entries);

std::uint64_t unix_now_secs();

}  // namespace velorn::app::git
