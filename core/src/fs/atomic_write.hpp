#pragma once
// Replacing a file whole: a reader, or a crash, sees the complete old content or the complete new one.

#include <filesystem>
#include <span>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::fs {

// The text of a target that has no parent folder.
inline constexpr std::string_view k_invalid_path = "geçersiz yol";

enum class FileMode {
    Keep,     // the target's permissions where it exists, else 0644 less the umask
    Private,  // 0600: for files that hold secrets or keys
};

// Writes `content` to a new sibling ".<16 hex digits>.tmp", flushes it to the disk, renames it over
// `path` and flushes the folder, creating missing parent folders first. On failure the target is unchanged and the temporary
// file is removed. The temporary file carries this process's owner mark (part_owner.hpp) until the
// rename, so the first write into a folder in a process removes what a writer killed mid-write left
// there, never a running writer's file or one without the mark. Blocking.
Result<> core_write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> content,
                                FileMode mode = FileMode::Keep);
Result<> core_write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                FileMode mode = FileMode::Keep);

// The temporary name used by a write: "." + 16 lower-case hex digits + ".tmp".
std::string temp_sibling_name(std::uint64_t random);

// Once per folder and process: removes the files of temporary names in `folder` whose writer, marked
// in them, has ended (killed mid-write). A running writer's file and an unmarked one stay. Writers of
// other temporary siblings of these names, marked the same way, call it before their first file.
void remove_dead_writers_temps(const std::filesystem::path& folder);
// As remove_dead_writers_temps for the open folder `dir_fd`: for writers that reach it by descriptor.
void remove_dead_writers_temps_at(int dir_fd);

}  // namespace velorn::core::fs
