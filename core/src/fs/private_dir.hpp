#pragma once
// A folder of this user's alone (0700), for files that tell others what the user did or hold.

#include <filesystem>

namespace velorn::core::fs {

// Makes `folder` (and its missing parents, as usual) readable by this user alone; one that an earlier
// version left open to others is narrowed. A link or another user's folder in its place is left alone.
// Failures are ignored: the files written there keep their own modes.
void make_private_dir(const std::filesystem::path& folder);

}  // namespace velorn::core::fs
