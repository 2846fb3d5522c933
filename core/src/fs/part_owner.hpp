#pragma once
// Which running process writes a download's ".part" file or an atomic write's temporary file: a mark
// in the file's extended attribute "user.velorn.part-owner" (boot id, process id and its start time).
// Such a file whose writer is gone is what a crash left behind: nothing can resume it, so it goes when
// its name or folder is next wanted. A file without the mark (another program's, or one on a file
// system without user attributes) is left alone unless its kind of file is known to change often.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::core::fs {

// The mark of this process: "<boot id> <pid> <start time in clock ticks>". Read anew for each call,
// so a forked child marks its files as its own.
std::string this_process_mark();

// Sets or removes this process's mark on an open file; failures are ignored (an unmarked file is
// only never cleaned up).
void mark_part_owner(int fd);
void clear_part_owner(int fd);

// Whether the file's mark names a process that is still running: none when the file has no mark
// (or cannot be read).
std::optional<bool> part_writer_running(const std::filesystem::path& file);

// The same for an open file.
std::optional<bool> part_writer_running_fd(int fd);

// Marks the open folder `dir_fd`, made by this process for its own use, as this process's: its new
// file "owner" carries the mark, in the attribute or, where the file system keeps no user attributes,
// as its text. False with errno set when the file cannot be made.
bool mark_folder_owner(int dir_fd);

// As remove_orphaned_part (without `unmarked_after`) for the entry `name` of the open folder `dir_fd`,
// never following a link: for writers that reach their folder through a descriptor.
bool remove_orphaned_part_at(int dir_fd, const std::string& name);

// Once per folder, name test and process: removes the entries of the open folder `dir_fd` that
// `is_temp` accepts and whose marked writer has ended (as remove_orphaned_part_at). A folder is known
// by its device, inode and birth time, so one made anew where a removed one was is swept again.
void remove_dead_writers_at(int dir_fd, bool (*is_temp)(std::string_view name));

// As remove_dead_writers_at for folders this process made for its own use: a folder of this user's
// that `is_folder` accepts and whose owner file (mark_folder_owner) names a process no longer running
// goes with its files. Files of the folder `dir_fd` are left alone.
void remove_dead_folders_at(int dir_fd, bool (*is_folder)(std::string_view name));

// Deletes `part` when it is a regular file whose mark names a process that is no longer running.
// With `unmarked_after`, a file without a mark goes too once unchanged for longer than that: for files
// whose writer, while it runs, changes them more often (a mark may not stick). True when it was deleted.
bool remove_orphaned_part(const std::filesystem::path& part,
                          std::optional<std::chrono::seconds> unmarked_after = std::nullopt);

}  // namespace velorn::core::fs
