#pragma once
// A recursive walk of a root folder for the push pass: regular files only, links neither listed nor
// followed, unreadable entries skipped, ignored folders not entered. Blocks on the file system.

#include <filesystem>
#include <optional>
#include <vector>

#include "core/src/sync/ignore.hpp"

namespace velorn::core::sync {

class FileWalk {
public:
    explicit FileWalk(std::filesystem::path root);

    // The next entry of the listing (depth first, in the order the file system lists a folder), or
    // none at the end. Unreadable folders end their own listing only.
    std::optional<std::filesystem::directory_entry> next_entry();
    // Do not descend into the folder `next_entry` just returned.
    void skip_children() { m_pending_dir.reset(); }

private:
    std::vector<std::filesystem::directory_iterator> m_stack;
    std::optional<std::filesystem::path> m_pending_dir;
};

// The next regular file of the walk that is neither ignored nor below an ignored folder; none at the
// end of the walk.
std::optional<std::filesystem::path> walk_next_unignored_file(FileWalk& walk, const IgnoreMatcher* matcher);

}  // namespace velorn::core::sync
