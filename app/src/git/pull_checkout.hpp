#pragma once
// A pull's checkout that a crash cannot leave half done. The incoming files are first written whole
// into the repository's "velorn-pull" folder; a record of the pull ("velorn-pull.json" beside it,
// marked with its writer) follows; then each file replaces the working tree's one by a rename, the
// index follows, then the branch. Opening the repository again finds a record whose writer is gone
// and finishes that pull from its staged files, so the tree never shows half of the incoming commit
// as local edits. Blocking.

#include <git2.h>

#include "app/src/git/git_error.hpp"
#include "app/src/git/progress.hpp"

namespace velorn::app::git {

enum class PullCheckout {
    Placed,    // the tree and index are at `to`; the branch follows, then pull_record_clear
    Unstaged,  // more than plain files and links change, or the git folder lies on another file system:
               // nothing written, the caller checks out
};

// Writes `to`'s tree over a working tree that matches `from` (checked clean by the caller) for the
// branch reference `branch` (a full name).
GitResult<PullCheckout> pull_checkout(git_repository* repo, const char* branch, const git_oid& from, const git_oid& to,
                                      ProgressSink* sink);

// Removes the record and staged files once the branch has moved (or the pull was given up).
void pull_record_clear(git_repository* repo);

// On every open: a recorded pull whose writer is gone is finished (its branch checked out and still
// at `from`) or cleared (the branch moved on, or another is checked out). Failures leave the record for the next open.
void finish_interrupted_pull(git_repository* repo);

}  // namespace velorn::app::git
