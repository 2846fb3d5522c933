#pragma once
// Writing pulled files: a fresh temporary file beside the target, flushed, then renamed over it; and
// keeping a local file with unsynced edits as a conflict copy before it is replaced. Blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::sync {

class FileWriter {
public:
    // Creates the file; fails ("EEXIST") when anything is at `path`, which stays as it is.
    static Result<FileWriter> create_new(const std::filesystem::path& path);
    // Opens a temporary file of this run (create_pull_temp) emptied; fails when it is gone or a link.
    static Result<FileWriter> reopen_empty(const std::filesystem::path& path);
    // Writes the open file `fd` (a HeldTemp's, through a copy of the descriptor) from its start, emptied.
    static Result<FileWriter> empty_copy(int fd);

    FileWriter(FileWriter&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    FileWriter& operator=(FileWriter&&) = delete;
    ~FileWriter();

    // Marks the file as this run's temporary file (fs/part_owner.hpp).
    void mark_owner();
    Result<> write(std::span<const std::uint8_t> bytes);
    // Flushes to the disk and closes.
    Result<> finish();

private:
    explicit FileWriter(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Renames `from` over `to`, replacing it; a temporary file's owner mark is removed once it is there
// (a failed rename leaves it marked).
Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, but failing ("EEXIST") when something holds `to`, which stays as it is.
Result<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `temp` an empty temporary file marked as this run's (fs/part_owner.hpp). False when another
// file holds the name: only a dead run's leftover there is removed to make room. Before the first one
// in a folder, the folder's temporary files of dead runs are removed.
Result<bool> create_marked_temp(const std::filesystem::path& temp);

// A temporary file (create_marked_temp) for rebuilding `target` beside it: pull_temp_path(target), or
// when another file holds that name, the same for the name with "~<n>" appended.
Result<std::filesystem::path> create_pull_temp(const std::filesystem::path& target);

// A temporary file held open with the folder it was made in, from its making until it takes its place:
// what is written goes to this file and no other, and a folder of its path replaced meanwhile (by a
// link to another place, say) is noticed before the file is put anywhere.
struct HeldTemp {
    std::filesystem::path path;
    fs::UniqueFd dir;
    fs::UniqueFd file;

    // As create_marked_temp, made through its folder, opened from `root_dir` with no link followed
    // (folder_below_root.hpp; the folders missing on the way made), both kept open. None when another
    // file holds the name; fails ("ELOOP") without making anything when a folder of the path is a link
    // (swapped for one) or the folder lies outside `root_dir`.
    static Result<std::optional<HeldTemp>> create(std::filesystem::path path, const std::filesystem::path& root_dir);
    // Removes the file from the folder it was made in, wherever that folder is now.
    void drop() const;
    // `name` in the folder the file was made in, wherever that folder is now (through its descriptor).
    std::filesystem::path at(const std::filesystem::path& name) const;
    // The file itself, by a name any path call takes.
    std::filesystem::path self() const;
    // Renames the file over `name` in its folder, replacing what is there; its owner mark is removed
    // once it is there (a failed rename leaves it marked).
    Result<> place(const std::filesystem::path& name) const;
    // The file is still at its path, in a folder inside `root_dir`, and `target` (a canonical path from
    // check_inside_root) is still where check_inside_root puts it.
    bool in_place(const std::filesystem::path& root_dir, const std::filesystem::path& target) const;
};

// As create_pull_temp, held, in a folder inside `root_dir`.
Result<HeldTemp> create_held_pull_temp(const std::filesystem::path& target, const std::filesystem::path& root_dir);

// What a download may take of the disk that holds `dir`: what is free less a reserve (a sixty-fourth of
// the disk, at most 64 MiB), so that nothing the service sends fills it. None when it cannot be told
// (a file system that reports no size at all is not judged).
std::optional<std::uint64_t> download_room(const std::filesystem::path& dir);
// The same for a body of no declared size: what is free above the floor every download of no known
// bound leaves (`fs::unbounded_room`).
std::optional<std::uint64_t> unsized_download_room(const std::filesystem::path& dir);

// The step name of a rename between two names of one file (a case-only rename on a disk that does not
// tell the case of letters apart) ends so. While the file is there it carries this run's owner mark
// (fs/part_owner.hpp) and the names it moves between, in its folder, as "<from>/<to>" in the attribute
// "user.velorn.mv-names".
inline constexpr std::string_view k_move_step_suffix = ".velorn-mv";
void mark_move_step(int fd, std::string_view from, std::string_view to);
void clear_move_step(int fd);

// `from` of the folder `dir_fd` renamed to `to` of `to_dir_fd` unless something holds that name
// (EEXIST); 0 or -1 with errno set.
int rename_no_replace_at(int dir_fd, const char* from, int to_dir_fd, const char* to);

enum class MoveStep {
    NotOurs,   // no mark of ours (a user's file of that name, or no user attributes here): left as it is
    InFlight,  // a running writer's: passed over
    Settled,   // a dead run's: now at `name`, its target, or back where it came from when that is taken
    Stuck,     // a dead run's whose names are both taken (or it could not be renamed): left as it is
};
struct SettledStep {
    MoveStep kind = MoveStep::NotOurs;
    std::string name;
};
// Finishes or undoes the move a dead run left at `name` (a step name) in the open folder `dir_fd`.
SettledStep settle_move_step_at(int dir_fd, const std::string& name);

// What tells one state of a regular file from another (links not followed): a file saved over it (a new
// one renamed into its place) or written to since has another. Read before and after a file is hashed,
// it tells whether the hash is of the file that is there.
struct FileState {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const FileState&) const = default;
};
std::optional<FileState> regular_file_state(const std::filesystem::path& path);

// "rapor (çakışma 2025-03-07 14.05).docx": the stamp goes before an extension of at most 12 bytes
// (the dot included) that is not the whole name, else after the name.
std::string conflict_copy_name(std::string_view name, std::string_view stamp);

// The local time as "%Y-%m-%d %H.%M", for conflict copy names.
std::string conflict_stamp(std::chrono::system_clock::time_point at);

// Makes a conflict copy of `file` under a free name in the same folder (never replacing anything) and
// returns its path; `file` itself stays where it is until the caller renames the new version over it,
// so a crash in between never leaves the path empty (which the next push would commit as a delete).
// A hard link where the file system has them, else a flushed copy. `earlier`: the name of the copy an
// earlier try of the same change made there; while it holds what `file` holds now it is given instead
// of a new one. `stamp` is the local time as "%Y-%m-%d %H.%M".
Result<std::filesystem::path> keep_conflict_copy(const std::filesystem::path& file, std::string_view stamp,
                                                 std::string_view earlier = {});

}  // namespace velorn::core::sync
