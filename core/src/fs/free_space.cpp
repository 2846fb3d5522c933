#include "core/src/fs/free_space.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace velorn::core::fs {

namespace {

std::mutex g_statvfs_hook_mutex;
std::function<void(struct statvfs&)> g_statvfs_hook;

std::optional<DiskFigures> figures_of(struct statvfs& vfs) {
    {
        std::lock_guard lock(g_statvfs_hook_mutex);
        if (g_statvfs_hook) g_statvfs_hook(vfs);
    }
    if (vfs.f_blocks == 0) return std::nullopt;
    const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    return DiskFigures{static_cast<std::uint64_t>(vfs.f_bavail) * unit, static_cast<std::uint64_t>(vfs.f_blocks) * unit};
}

}  // namespace

std::optional<DiskFigures> disk_figures(int fd) {
    struct statvfs vfs {};
    if (fd < 0 || ::fstatvfs(fd, &vfs) != 0) return std::nullopt;
    return figures_of(vfs);
}

std::optional<DiskFigures> disk_figures_at(const std::filesystem::path& dir) {
    std::filesystem::path at = dir;
    struct statvfs vfs {};
    while (::statvfs(at.c_str(), &vfs) != 0) {
        if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
    return figures_of(vfs);
}

std::uint64_t write_room(const DiskFigures& disk) {
    const std::uint64_t reserve = std::min<std::uint64_t>(disk.size / 64, 64ULL << 20);
    return disk.free > reserve ? disk.free - reserve : 0;
}

std::uint64_t unbounded_room(const DiskFigures& disk, std::uint64_t floor) {
    return disk.free > floor ? disk.free - floor : 0;
}

bool room_short(int fd, std::optional<std::uint64_t> to_come, std::uint64_t floor) {
    const auto disk = disk_figures(fd);
    if (!disk) return false;
    if (!to_come) return disk->free < floor;
    return *to_come > write_room(*disk);
}

void set_statvfs_test_hook(std::function<void(struct statvfs&)> hook) {
    std::lock_guard lock(g_statvfs_hook_mutex);
    g_statvfs_hook = std::move(hook);
}

}  // namespace velorn::core::fs
