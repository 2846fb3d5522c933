#pragma once
// How much a folder holds: files below it and their total size, stopping at 500,000 files. Blocking:
// run it on a blocking worker.

#include <cstdint>
#include <string>

namespace velorn::app::lib {

inline constexpr std::uint64_t k_folder_stats_cap = 500'000;

struct FolderStats {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool truncated = false;  // the walk stopped at the cap
};

// Links inside the tree are neither followed nor counted (a root that is a link is followed); what
// cannot be read is left out. Never fails.
FolderStats folder_stats(const std::string& path, std::uint64_t cap = k_folder_stats_cap);

}  // namespace velorn::app::lib
