#pragma once
// Where an SFTP download is written before it is moved into place: a hidden sibling of the target,
// ".<target name>.<16 hex>.part", or ".<16 hex>.part" when that name would be too long for the folder.
// While written it carries this process's owner mark (core/src/fs/part_owner.hpp), so that what a
// killed download leaves behind is known to be ours and removed by the next download into the folder.

#include <filesystem>
#include <utility>

#include "core/src/base/error.hpp"
#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::ssh {

// A part file for `target` that nobody else can have opened (created exclusively), marked as this
// process's. Fails with the system's error.
Result<std::pair<fs::UniqueFd, std::filesystem::path>> create_download_part(
    const std::filesystem::path& target);

// Deletes the part files beside `target` whose writing process is gone: those named after the target
// and the nameless ones. An unmarked file, one of a running process and anything not a regular file
// stay; a folder that cannot be read is left as it is.
void remove_orphaned_download_parts(const std::filesystem::path& target);

}  // namespace velorn::core::ssh
