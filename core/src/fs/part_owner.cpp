#include "core/src/fs/part_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <tuple>
#include <fstream>
#include <sstream>

#include "core/src/fs/regular_file.hpp"

namespace velorn::core::fs {
namespace {

constexpr const char* k_attr = "user.velorn.part-owner";
constexpr const char* k_owner_file = "owner";

std::string boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// Field 22 of /proc/<pid>/stat; empty when the process does not exist. The command name (field 2)
// may hold blanks and parentheses, so fields are counted from its closing parenthesis.
std::string start_ticks(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && (rest >> field); ++n) {
        if (n == 22) return field;
    }
    return {};
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 20 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string this_process_mark() {
    const std::string pid = std::to_string(::getpid());
    return fmt::format("{} {} {}", boot_id(), pid, start_ticks(pid));
}

void mark_part_owner(int fd) {
    const std::string m = this_process_mark();
    (void)::fsetxattr(fd, k_attr, m.data(), m.size(), 0);
}

void clear_part_owner(int fd) { (void)::fremovexattr(fd, k_attr); }

// Whether a mark's text names a running process; none when it is not a mark.
static std::optional<bool> mark_names_running(std::string_view text) {
    std::istringstream mark{std::string(text)};
    std::string boot, pid, ticks;
    if (!(mark >> boot >> pid >> ticks) || !all_digits(pid) || !all_digits(ticks)) return std::nullopt;
    return boot == boot_id() && start_ticks(pid) == ticks;
}

// Whether the mark on the open file names a running writer; none without a readable mark, and then
// `unmarked` tells whether the file has no mark at all.
static std::optional<bool> marked_writer_running(int fd, bool* unmarked = nullptr) {
    std::array<char, 256> buf{};
    const ssize_t n = ::fgetxattr(fd, k_attr, buf.data(), buf.size());
    if (unmarked) *unmarked = n == 0 || (n < 0 && (errno == ENODATA || errno == ENOTSUP));
    if (n <= 0) return std::nullopt;
    return mark_names_running(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

bool mark_folder_owner(int dir_fd) {
    const int fd = ::openat(dir_fd, k_owner_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string m = this_process_mark();
    bool ok = ::fsetxattr(fd, k_attr, m.data(), m.size(), 0) == 0;
    if (!ok) {
        // No user attributes here (a tmpfs or ramfs without them): the mark is the file's text.
        const std::string line = m + "\n";
        ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    const int e = errno;
    ::close(fd);
    if (!ok) {
        (void)::unlinkat(dir_fd, k_owner_file, 0);
        errno = e;
    }
    return ok;
}

// Whether the owner file of the open folder names a running process, by its attribute or its text.
static std::optional<bool> folder_owner_running(int dir_fd) {
    const int fd = ::openat(dir_fd, k_owner_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<bool> running;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        bool unmarked = false;
        running = marked_writer_running(fd, &unmarked);
        if (unmarked) {
            std::array<char, 256> buf{};
            const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
            if (n > 0) running = mark_names_running(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        }
    }
    ::close(fd);
    return running;
}

// Empties and removes the folder `name` of `dir_fd` (open as `folder`); a sub-folder keeps it. The
// owner file goes only once every other entry is gone, so a folder left half removed still tells
// whose it was and is tried again.
static bool remove_owned_folder_at(int dir_fd, const std::string& name, int folder) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return false;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return false;
    }
    bool emptied = true;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view entry = e->d_name;
        if (entry == "." || entry == ".." || entry == k_owner_file) continue;
        if (::unlinkat(folder, e->d_name, 0) != 0) emptied = false;
        errno = 0;
    }
    if (errno != 0) emptied = false;  // the listing broke off
    ::closedir(d);
    if (!emptied || ::unlinkat(folder, k_owner_file, 0) != 0) return false;
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

std::optional<bool> part_writer_running(const std::filesystem::path& file) {
    const RegularFd fd = open_regular(file, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    return marked_writer_running(fd->get());
}

std::optional<bool> part_writer_running_fd(int fd) { return marked_writer_running(fd); }

bool remove_orphaned_part_at(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    const auto running = known && S_ISREG(st.st_mode) ? marked_writer_running(fd) : std::nullopt;
    ::close(fd);
    return running == false && ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

// The folder `name` of `dir_fd` with its files, when its owner file names a process no longer running.
static bool remove_orphaned_folder_at(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Only a folder of this user's: another's is not ours to empty even where we may.
    const bool gone = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                      folder_owner_running(fd) == false && remove_owned_folder_at(dir_fd, name, fd);
    ::close(fd);
    return gone;
}

bool remove_orphaned_part(const std::filesystem::path& part, std::optional<std::chrono::seconds> unmarked_after) {
    // Only a regular file is opened: the name may be anything a folder like Downloads holds.
    const RegularFd fd = open_regular(part, O_RDONLY | O_NOFOLLOW);
    if (!fd) return false;
    bool unmarked = false;
    const auto running = marked_writer_running(fd->get(), &unmarked);
    if (unmarked) {
        if (!unmarked_after) return false;
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return false;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (std::chrono::system_clock::now() - changed <= *unmarked_after) return false;
        return ::unlink(part.c_str()) == 0;
    }
    // The writer still runs (this process or another), or the mark cannot be read: the file stays.
    return running == false && ::unlink(part.c_str()) == 0;
}

// Once per folder, name test and kind: the files (or, with `folders`, the owned folders) accepted.
static void sweep_dead_at(int dir_fd, bool (*is_temp)(std::string_view name), bool folders) {
    static std::mutex mutex;
    static std::set<
        std::tuple<bool (*)(std::string_view), bool, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>>
        swept;
    struct statx st {};
    if (::statx(dir_fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return;
    const bool born = st.stx_mask & STATX_BTIME;
    const auto key = std::make_tuple(is_temp, folders, std::uint64_t{st.stx_dev_major} << 32 | st.stx_dev_minor,
                                     std::uint64_t{st.stx_ino}, born ? std::int64_t{st.stx_btime.tv_sec} : 0,
                                     born ? st.stx_btime.tv_nsec : 0u);
    {
        std::lock_guard lock(mutex);
        if (swept.contains(key)) return;
    }
    // Known as swept only once it can be listed: a folder not opened now (no descriptor left) is
    // tried again by the next call.
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    {
        // Nothing escapes while the lock is held: a panic report written after it still gets the lock.
        std::lock_guard lock(mutex);
        bool first = false;
        try {
            first = swept.insert(key).second;
        } catch (const std::bad_alloc&) {
        }
        if (!first) {
            ::closedir(d);
            return;
        }
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!is_temp(name)) continue;
        if (folders)
            (void)remove_orphaned_folder_at(::dirfd(d), std::string(name));
        else
            (void)remove_orphaned_part_at(::dirfd(d), std::string(name));
    }
    ::closedir(d);
}

void remove_dead_writers_at(int dir_fd, bool (*is_temp)(std::string_view name)) {
    sweep_dead_at(dir_fd, is_temp, false);
}

void remove_dead_folders_at(int dir_fd, bool (*is_folder)(std::string_view name)) {
    sweep_dead_at(dir_fd, is_folder, true);
}

}  // namespace velorn::core::fs
