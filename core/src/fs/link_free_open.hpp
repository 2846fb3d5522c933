#pragma once
// Opening an absolute path with no link followed in any of its components, and proving that the
// object opened still has that path: a folder of the path that a local process swaps for a link, or
// renames, while the lookup runs is never what the caller gets. The descriptor (O_PATH) holds the
// object; its /proc name reaches that object for later opens, whatever the path names by then.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::fs {

// kernel: openat2 with RESOLVE_NO_SYMLINKS (a walk of components where the kernel has no openat2);
// components: that walk, one O_NOFOLLOW open a component.
enum class LinkFreeWalk { kernel, components };

// The errno of the failing step; ELOOP for a link on the way, EXDEV when the object opened has
// another path by now (or no /proc shows it). A name /proc spells otherwise (a case-insensitive file
// system reports its own spelling) is taken when the path names that same object (device and inode).
// The kernel walk falls back to the component walk where openat2 is missing or refused (ENOSYS; EPERM
// from a system call filter that does not know it; E2BIG).
std::expected<UniqueFd, int> open_link_free(const std::filesystem::path& path,
                                            LinkFreeWalk walk = LinkFreeWalk::kernel);

// "/proc/self/fd/<fd>": the object `fd` holds, by a name any path call takes.
std::filesystem::path held_name(int fd);

// Tests only. `openat2_errno`: what openat2 answers instead of opening (0: the kernel's own answer);
// `reported`: given the name /proc reports for the opened object, the one to take for it.
struct LinkFreeTestHooks {
    int openat2_errno = 0;
    std::function<std::string(const std::string& reported)> reported;
};
void set_link_free_test_hooks(LinkFreeTestHooks hooks);

}  // namespace velorn::core::fs
