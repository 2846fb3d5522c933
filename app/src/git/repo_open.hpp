#pragma once
// Owning handles for the libgit2 objects the git client uses, and opening a folder's repository.

#include <git2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/src/git/git_error.hpp"

namespace velorn::app::git {

template <class T, void (*Free)(T*)>
struct GitDeleter {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitDeleter<T, Free>>;

using RepoPtr = GitPtr<git_repository, git_repository_free>;
using RemotePtr = GitPtr<git_remote, git_remote_free>;
using RefPtr = GitPtr<git_reference, git_reference_free>;
using CommitPtr = GitPtr<git_commit, git_commit_free>;
using TreePtr = GitPtr<git_tree, git_tree_free>;
using IndexPtr = GitPtr<git_index, git_index_free>;
using ObjectPtr = GitPtr<git_object, git_object_free>;
using SignaturePtr = GitPtr<git_signature, git_signature_free>;
using StatusListPtr = GitPtr<git_status_list, git_status_list_free>;
using RevwalkPtr = GitPtr<git_revwalk, git_revwalk_free>;

// Initialises libgit2 once per process, with an allocator that refuses any one allocation past the
// bound below: libgit2 holds a whole object in memory (a blob read, a delta resolved), and a pack of a
// few kilobytes can declare one of gigabytes. A refused allocation fails the call ("too_large"). Each
// command calls it first; the first call also registers the application's transport. Not at start-up:
// libgit2's initialisation reads and parses every certificate of the system's bundle (about a fifth
// of a test process's start with the application), which a run that uses no git command never needs.
void git_library_init();

inline constexpr std::size_t k_max_git_allocation = std::size_t{1} << 30;
// The bound on one allocation of libgit2 (tests lower it).
void set_git_allocation_limit(std::size_t bytes);

// The error of the last failed libgit2 call on this thread, with the transport's recorded failure.
GitError last_git_error(int code);

// Opens the folder itself as a repository (no search upwards), checking and finishing nothing: a
// command opens its folder once and hands the handle on.
GitResult<RepoPtr> open_folder_repo(const std::string& folder);
// Whether the working tree of the repository opened from `folder` is the folder: "bad_folder" when a
// configuration names another (core.worktree).
GitResult<> repo_own_worktree(git_repository* repo, const std::string& folder);
// Before a command works on the repository opened from `folder`: repo_own_worktree, then a pull a
// crash left half done is finished.
GitResult<> repo_ready(git_repository* repo, const std::string& folder);
// open_folder_repo, then repo_ready.
GitResult<RepoPtr> open_repo(const std::string& folder);

// The URL of the remote "origin"; none when there is none or the URL is not valid UTF-8.
std::optional<std::string> repo_origin_url(git_repository* repo);

}  // namespace velorn::app::git
