#pragma once
// Putting a checked file in place by its descriptor: the file moved is the one `fd` holds, whatever
// its name has come to name since the check, and nothing at the target is ever replaced.

#include <filesystem>

#include "core/src/fs/regular_file.hpp"

namespace velorn::core::fs {

// Links the file `fd` holds at `target`, then removes `source` only while it still names that file.
// Where hard links are not possible, `source` is renamed to a free `target` and kept there only when
// it is the file `fd` holds. EEXIST when something is at `target`; os_errno 0 when `source` names
// another file by now. Blocking.
std::expected<void, OpenFailure> move_held(int fd, const std::filesystem::path& source,
                                           const std::filesystem::path& target);

}  // namespace velorn::core::fs
