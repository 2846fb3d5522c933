#pragma once
// A recursive walk of a root folder for the push pass: regular files only, links neither listed nor
// followed, unreadable entries skipped, ignored folders not entered. Folders are read through their
// descriptors (openat, fstatat), so a file costs one directory entry and one stat relative to its
// folder. A step of a rename a dead run left (file_io.hpp, "*.velorn-mv" with our mark) is finished or
// undone as the walk meets it, and listed where it went; one of a running writer's, or one that cannot
// go anywhere, is not listed. Blocks on the file system.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/ignore.hpp"

namespace velorn::core::sync {

struct WalkedFile {
    std::string rel;  // "/"-separated below the walk's root
    struct stat st {};  // of the file itself (not followed)
};

class FileWalk {
public:
    // `matcher` (may be none) has the walk's root as its root; it must outlive the walk. With `folders`
    // (not empty), the root is walked only when the folder its path leads to is one of them (the root
    // opened once, and everything below it read through that descriptor); another gives no file
    // (`other_folder`).
    FileWalk(std::filesystem::path root, const IgnoreMatcher* matcher, std::vector<FileId> folders = {});
    ~FileWalk();
    FileWalk(const FileWalk&) = delete;
    FileWalk& operator=(const FileWalk&) = delete;

    // The next regular file that is neither ignored nor below an ignored folder (depth first, in the
    // order the file system lists a folder); none at the end. An unreadable folder ends its own listing
    // only. The file is the walk's own, valid until the next call: a walk of many files copies no path.
    const WalkedFile* next_file();

    const std::filesystem::path& root() const { return m_root; }
    // The root's path led to another folder than the one the walk was given when it opened it.
    bool other_folder() const { return m_other_folder; }

    // The folders entered so far that hold another file system than the folder above them (rels).
    const std::vector<std::string>& mount_points() const { return m_mount_points; }

private:
    struct Level {
        void* dir;            // DIR*
        std::size_t rel_len;  // length of the folder's rel (its entries' prefix)
        dev_t dev;            // the file system the folder is on
    };

    bool ignored(std::string_view name, bool is_dir) const;
    const WalkedFile* given(const struct stat& st);

    std::filesystem::path m_root;
    const IgnoreMatcher* m_matcher;
    std::vector<FileId> m_folders;
    bool m_other_folder = false;
    std::vector<Level> m_stack;
    std::string m_rel;  // the rel of the entry being looked at
    WalkedFile m_file;  // the file last given
    std::vector<std::string> m_mount_points;
    std::vector<std::string> m_settled;  // rels the walk put steps at: not listed again
    bool m_started = false;
};

}  // namespace velorn::core::sync
