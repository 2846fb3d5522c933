#pragma once
// Opening what the guard approved in the same step as the check. A path checked by its text and then
// opened by it again can be raced: a local process that may write one of its folders swaps a component
// for a link between the two. Here the canonical path is opened without following a link in any
// component and the descriptor's real path is then confirmed to be the checked one
// (core/src/fs/link_free_open.hpp).

#include <sys/types.h>

#include <cerrno>

#include <expected>
#include <filesystem>
#include <string>

#include "core/src/fs/unique_fd.hpp"

namespace velorn::app::pathguard {

// What the guard holds for a caller: the checked object's descriptor (O_PATH), and, for a file still
// to be made, its name in that folder.
struct HeldPath {
    core::fs::UniqueFd fd;
    std::filesystem::path canonical;  // what the check answered
    std::string leaf;                 // a new file's name in the held folder; empty for an existing object
    // The name to do I/O by: through the descriptor's own link in /proc, which reaches the held
    // object (and the new file's name inside the held folder) whatever the checked path names by now.
    std::filesystem::path io_path() const;
    // Where the held object (with `leaf`) lies now: its real path once a folder of the checked path
    // was renamed; `canonical` while unchanged, or when nothing tells (a removed folder, no /proc).
    std::filesystem::path now_at() const;
};

enum class HoldWalk { kernel, components };

// `canonical` opened O_PATH with no link followed, proved to be `canonical` itself. The errno of the
// failing step; ELOOP also when a component is a link and EXDEV when the opened object's real path is
// another. `walk` chooses the lookup (components: the fallback for kernels without openat2).
std::expected<core::fs::UniqueFd, int> hold_canonical(const std::filesystem::path& canonical,
                                                      HoldWalk walk = HoldWalk::kernel);

// The folder a new file at `canonical` goes into, held as hold_canonical holds it, with the file's
// name as `leaf`. EINVAL for a path without a folder or a name.
std::expected<HeldPath, int> hold_new_file(const std::filesystem::path& canonical);

// hold_new_file, with the folders of `canonical` missing below `root` made first: one at a time by
// mkdirat in the folder held before it, none of them followed when it is a link (ELOOP). `root`
// itself is never made.
std::expected<HeldPath, int> hold_new_file_making(const std::filesystem::path& canonical,
                                                  const std::filesystem::path& root);

// Whether the errno of hold_canonical means the path no longer names what was checked.
inline bool hold_escaped(int err) { return err == ELOOP || err == EXDEV; }

}  // namespace velorn::app::pathguard
