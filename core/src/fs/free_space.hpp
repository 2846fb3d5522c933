#pragma once
// The room downloads may take of a disk. A write of known size needs its bytes still to come and a
// small reserve free; one that nothing bounds (a download of no known size, a remote file that never
// ends) stops below a fixed floor. Both look at the free space under their file every few MiB and
// stop as a full disk would stop them, before another program finds the disk full.

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace velorn::core::fs {

// How many bytes a write goes between two looks at the free space.
inline constexpr std::uint64_t k_free_space_step = 4ull << 20;
// The free space a write of no known bound leaves to the rest of the system.
inline constexpr std::uint64_t k_free_space_floor = 256ull << 20;

// What a file system tells of its room, in bytes: free for this user, and its whole size.
struct DiskFigures {
    std::uint64_t free = 0;
    std::uint64_t size = 0;
};

// The figures of the file system of the open file `fd`. None when it reports no size at all (some
// user-space file systems answer zero blocks) or cannot be asked: such a disk is not judged.
std::optional<DiskFigures> disk_figures(int fd);
// The same for the folder `dir`; a folder not made yet is on the disk of the nearest one that is there.
std::optional<DiskFigures> disk_figures_at(const std::filesystem::path& dir);

// What a write of known size may take of the disk: what is free less a reserve (a sixty-fourth of the
// disk, at most 64 MiB).
std::uint64_t write_room(const DiskFigures& disk);

// What a write of no known bound may take of the disk: what is free above `floor`.
std::uint64_t unbounded_room(const DiskFigures& disk, std::uint64_t floor = k_free_space_floor);

// Whether a write on the file system of the open file `fd` must stop for room: with `to_come` bytes
// still to come, when they pass the write room; of no known bound (none), once less than `floor` is
// free. A disk that tells no figures is not judged.
bool room_short(int fd, std::optional<std::uint64_t> to_come, std::uint64_t floor = k_free_space_floor);

// The looks of one write: `due` answers true once `written` reached the next look (the first at once).
class FreeSpaceLooks {
  public:
    bool due(std::uint64_t written) {
        if (written < m_next) return false;
        m_next = written + k_free_space_step;
        return true;
    }

  private:
    std::uint64_t m_next = 0;
};

// Tests only: sees (and may change) what the file system answered before it is judged.
void set_statvfs_test_hook(std::function<void(struct statvfs&)> hook);

}  // namespace velorn::core::fs
