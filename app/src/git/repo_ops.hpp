#pragma once
// The libgit2 work of the git commands. Every function blocks: run it on the blocking pool, network
// work inside an operation context (op_context.hpp) so the transport finds the token.

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/src/git/git_error.hpp"
#include "app/src/git/progress.hpp"

namespace velorn::app::git {

struct PullOutcome {
    std::string result;  // "up_to_date", "fast_forward", "no_upstream"
    std::optional<std::string> head;
    std::uint64_t commits = 0;
};

struct PushOutcome {
    std::string branch;
    std::string head;
};

struct ChangedFile {
    std::string path;
    std::string kind;  // "conflicted", "new", "deleted", "renamed", "typechange", "modified"
    bool staged = false;
    bool unstaged = false;
};

struct LocalStatus {
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> upstream;
    bool detached = false;
    bool unborn = false;
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
    std::uint64_t conflicted = 0;
    std::vector<ChangedFile> files;
    std::optional<std::string> origin;
};

bool branch_name_valid(const std::string& name);

// Clones into `target`, which must be missing or an empty folder ("not_empty" otherwise). After a
// failure the target is removed again (or emptied again when it existed).
GitResult<> repo_clone(const std::string& url, const std::filesystem::path& target,
                       const std::optional<std::string>& branch, ProgressSink& sink);
// The works of the commands on a repository opened from `folder` (open_folder_repo), each run after
// repo_ready: one handle serves the command's checks and its work.
GitResult<> repo_fetch(git_repository* repo, const std::string& folder, ProgressSink& sink);
// Fetches "origin", then fast-forwards the current branch; never merges.
GitResult<PullOutcome> repo_pull(git_repository* repo, const std::string& folder, ProgressSink& sink);
// Pushes the current branch to the branch of the same name on "origin", never forced.
GitResult<PushOutcome> repo_push(git_repository* repo, const std::string& folder, ProgressSink& sink);
GitResult<LocalStatus> repo_status(git_repository* repo, const std::string& folder);
// The new commit's id. `files` stages exactly those paths; none stages every change.
GitResult<std::string> repo_commit(git_repository* repo, const std::string& folder,
                                   const std::optional<std::vector<std::string>>& files, const std::string& message,
                                   const std::string& author_name, const std::string& author_email);

// The same, opening `folder` first.
GitResult<> repo_fetch(const std::string& folder, ProgressSink& sink);
GitResult<PullOutcome> repo_pull(const std::string& folder, ProgressSink& sink);
GitResult<PushOutcome> repo_push(const std::string& folder, ProgressSink& sink);
GitResult<LocalStatus> repo_status(const std::string& folder);
GitResult<std::string> repo_commit(const std::string& folder, const std::optional<std::vector<std::string>>& files,
                                   const std::string& message, const std::string& author_name,
                                   const std::string& author_email);

std::string local_status_json(const LocalStatus& status);
std::string pull_outcome_json(const PullOutcome& outcome);
std::string push_outcome_json(const PushOutcome& outcome);

}  // namespace velorn::app::git
