#pragma once
// One changed file's differences in a working tree, as patch text: what is staged (the last commit to
// the index) and what is not (the index to the files on disk; a file git does not track yet shows
// whole, as added). Blocking: run it on the blocking pool.

#include <git2.h>

#include <cstddef>
#include <string>

#include "app/src/git/git_error.hpp"

namespace velorn::app::git {

// Bytes of patch text kept for each side; past it the side ends there and says so.
inline constexpr std::size_t k_max_diff_bytes = std::size_t{2} << 20;

struct FileDiff {
    std::string file;
    std::string staged;
    std::string unstaged;
    bool binary = false;     // git took the file for binary: the patch says only that it differs
    bool truncated = false;  // a side passed k_max_diff_bytes
};

// `file` is a repository path (the rules of tree_path_plain, else "bad_path"); a path with no
// change gives two empty sides. Runs repo_ready first.
GitResult<FileDiff> repo_file_diff(git_repository* repo, const std::string& folder, const std::string& file,
                                   std::size_t max_bytes = k_max_diff_bytes);

// {"file","staged","unstaged","binary","truncated"}; bytes that are not UTF-8 become U+FFFD.
std::string file_diff_json(const FileDiff& diff);

}  // namespace velorn::app::git
