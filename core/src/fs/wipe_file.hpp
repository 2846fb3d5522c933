#pragma once
// Deleting a file that held a secret: its bytes are overwritten with zeros and flushed before its name
// goes, so the blocks it leaves behind hold nothing.

#include <filesystem>

namespace velorn::core::fs {

// Zeros over the data of the regular file at `path` (opened once, a link never followed, a pipe or
// device never opened; its holes, which hold nothing, are left as they are), flushed; then the name is removed whatever it is. 0, or unlink's errno.
int wipe_and_unlink(const std::filesystem::path& path) noexcept;
// The same for `name` in the folder `dirfd`, looked up there alone: a link in the folder's place
// after `dirfd` was opened is not followed.
int wipe_and_unlink_at(int dirfd, const char* name) noexcept;

}  // namespace velorn::core::fs
