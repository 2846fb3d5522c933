#pragma once
// Opening an absolute path with no link followed in any of its components, and proving that the
// object opened still has that path: a folder of the path that a local process swaps for a link, or
// renames, while the lookup runs is never what the caller gets. The descriptor (O_PATH) holds the
// object; its /proc name reaches that object for later opens, whatever the path names by then.

#include <expected>
#include <filesystem>

#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::fs {

// kernel: openat2 with RESOLVE_NO_SYMLINKS (a walk of components where the kernel has no openat2);
// components: that walk, one O_NOFOLLOW open a component.
enum class LinkFreeWalk { kernel, components };

// The errno of the failing step; ELOOP for a link on the way, EXDEV when the object opened has
// another path by now (or no /proc shows it).
std::expected<UniqueFd, int> open_link_free(const std::filesystem::path& path,
                                            LinkFreeWalk walk = LinkFreeWalk::kernel);

// "/proc/self/fd/<fd>": the object `fd` holds, by a name any path call takes.
std::filesystem::path held_name(int fd);

}  // namespace velorn::core::fs
