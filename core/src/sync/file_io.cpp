#include "core/src/sync/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/fs/free_space.hpp"
#include "core/src/fs/link_free_open.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/sync/folder_below_root.hpp"
#include "core/src/sync/ignore.hpp"
#include "core/src/sync/placement.hpp"

namespace velorn::core::sync {

Result<FileWriter> FileWriter::reopen_empty(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(Error::from_errno(errno));
    return FileWriter(fd);
}

Result<FileWriter> FileWriter::empty_copy(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(Error::from_errno(errno));
    FileWriter w(copy);
    if (::ftruncate(copy, 0) != 0 || ::lseek(copy, 0, SEEK_SET) != 0) return fail(Error::from_errno(errno));
    return w;
}

Result<FileWriter> FileWriter::create_new(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(Error::from_errno(errno));
    return FileWriter(fd);
}

void FileWriter::mark_owner() { fs::mark_part_owner(m_fd); }

FileWriter::~FileWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<> FileWriter::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<> FileWriter::finish() {
    const int fd = std::exchange(m_fd, -1);
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::from_errno(err));
    }
    if (::close(fd) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Held across the rename: the mark goes only once the file is under its own name.
    fs::UniqueFd held(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno));
    fs::unmark_placed(held);
    return {};
}

Result<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    fs::UniqueFd held(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return fail(Error::from_errno(errno));
    fs::unmark_placed(held);
    return {};
}

namespace {
inline constexpr log::Target k_log{"core::sync"};
bool is_pull_temp_name(std::string_view name) { return name.ends_with(k_temp_suffix); }
inline constexpr const char* k_move_names_attr = "user.velorn.mv-names";

// A single name of a folder entry, as a move step names its ends.
bool plain_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}
}  // namespace

void mark_move_step(int fd, std::string_view from, std::string_view to) {
    fs::mark_part_owner(fd);
    std::string names;
    names.append(from).append(1, '/').append(to);
    (void)::fsetxattr(fd, k_move_names_attr, names.data(), names.size(), 0);
}

void clear_move_step(int fd) {
    (void)::fremovexattr(fd, k_move_names_attr);
    fs::clear_part_owner(fd);
}

int rename_no_replace_at(int dir_fd, const char* from, int to_dir_fd, const char* to) {
    const int rc = ::renameat2(dir_fd, from, to_dir_fd, to, RENAME_NOREPLACE);
    if (rc == 0 || (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)) return rc;
    // A file system without the flag: look first.
    struct stat st {};
    if (::fstatat(to_dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(dir_fd, from, to_dir_fd, to);
}

SettledStep settle_move_step_at(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {MoveStep::NotOurs, name};
    struct stat st {};
    const auto running = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fs::part_writer_running_fd(fd) : std::nullopt;
    std::array<char, 2 * NAME_MAX + 2> buf{};
    const ssize_t n = running == false ? ::fgetxattr(fd, k_move_names_attr, buf.data(), buf.size()) : -1;
    SettledStep out{running ? MoveStep::InFlight : MoveStep::NotOurs, name};
    const std::string_view names(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t slash = names.find('/');
    if (running == false && slash != std::string_view::npos) {
        const std::string from(names.substr(0, slash));
        const std::string to(names.substr(slash + 1));
        out.kind = MoveStep::Stuck;
        if (plain_entry_name(from) && plain_entry_name(to)) {
            for (const std::string& end : {to, from}) {
                if (rename_no_replace_at(dir_fd, name.c_str(), dir_fd, end.c_str()) == 0) {
                    clear_move_step(fd);
                    out = {MoveStep::Settled, end};
                    break;
                }
                if (errno != EEXIST) break;
            }
        }
        if (out.kind == MoveStep::Settled) {
            k_log.info("sync: yarım kalmış ad değişikliği {}: {} → {}", out.name == to ? "bitirildi" : "geri alındı",
                       debug_quoted(name), debug_quoted(out.name));
        } else {
            k_log.warn("sync: yarım kalmış ad değişikliği bitirilemedi, yerinde kaldı: {}", debug_quoted(name));
        }
    }
    ::close(fd);
    return out;
}

Result<bool> create_marked_temp(const std::filesystem::path& temp) {
    if (const int dir = ::open(temp.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fs::remove_dead_writers_at(dir, is_pull_temp_name);
        ::close(dir);
    }
    auto first = FileWriter::create_new(temp);
    auto writer = !first && first.error().os_errno == EEXIST && fs::remove_orphaned_part(temp)
                      ? FileWriter::create_new(temp)
                      : std::move(first);
    if (!writer) {
        if (writer.error().os_errno == EEXIST) return false;
        return fail(writer.error());
    }
    writer->mark_owner();
    return true;
}

Result<std::filesystem::path> create_pull_temp(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    for (int n = 0;; ++n) {
        const std::filesystem::path temp =
            pull_temp_path(n == 0 ? target : target.parent_path() / (name + "~" + std::to_string(n)));
        // A name another file holds is passed over, never taken from it.
        if (VL_TRY(create_marked_temp(temp))) return temp;
        if (n == 16) return fail(Error::from_errno(EEXIST));
    }
}

namespace {

// The open folder `dir_fd` is at or below `root_dir` (links resolved), wherever its path leads now.
bool folder_inside(int dir_fd, const std::filesystem::path& root_dir) {
    std::error_code ec;
    const std::filesystem::path at = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), ec);
    if (ec) return false;
    const std::filesystem::path root = std::filesystem::canonical(root_dir, ec);
    return !ec && path_at_or_below(at, root);
}

}  // namespace

Result<std::optional<HeldTemp>> HeldTemp::create(std::filesystem::path path, const std::filesystem::path& root_dir) {
    HeldTemp t;
    t.path = std::move(path);
    t.dir = VL_TRY(open_folder_below_root(root_dir, t.path.parent_path(), true));
    if (!folder_inside(t.dir.get(), root_dir)) {
        t.dir = fs::UniqueFd();
        return fail(Error::from_errno(ELOOP));
    }
    fs::remove_dead_writers_at(t.dir.get(), is_pull_temp_name);
    const std::string name = t.path.filename().string();
    auto make = [&] { return ::openat(t.dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644); };
    int fd = make();
    int err = fd < 0 ? errno : 0;
    if (err == EEXIST && fs::remove_orphaned_part_at(t.dir.get(), name)) {
        fd = make();
        err = fd < 0 ? errno : 0;
    }
    if (fd < 0) {
        if (err == EEXIST) return std::optional<HeldTemp>();
        return fail(Error::from_errno(err));
    }
    t.file = fs::UniqueFd(fd);
    fs::mark_part_owner(fd);
    return std::optional<HeldTemp>(std::move(t));
}

Result<HeldTemp> create_held_pull_temp(const std::filesystem::path& target, const std::filesystem::path& root_dir) {
    const std::string name = target.filename().string();
    for (int n = 0;; ++n) {
        const std::filesystem::path temp =
            pull_temp_path(n == 0 ? target : target.parent_path() / (name + "~" + std::to_string(n)));
        // A name another file holds is passed over, never taken from it.
        if (auto made = VL_TRY(HeldTemp::create(temp, root_dir))) return std::move(*made);
        if (n == 16) return fail(Error::from_errno(EEXIST));
    }
}

void HeldTemp::drop() const {
    if (dir.valid()) ::unlinkat(dir.get(), path.filename().c_str(), 0);
}

std::filesystem::path HeldTemp::at(const std::filesystem::path& name) const { return fs::held_name(dir.get()) / name; }

std::filesystem::path HeldTemp::self() const { return fs::held_name(file.get()); }

Result<> HeldTemp::place(const std::filesystem::path& name) const {
    if (::renameat(dir.get(), path.filename().c_str(), dir.get(), name.c_str()) != 0) return fail(Error::from_errno(errno));
    fs::clear_part_owner(file.get());
    return {};
}

bool HeldTemp::in_place(const std::filesystem::path& root_dir, const std::filesystem::path& target) const {
    struct stat held {}, named {};
    if (::fstat(file.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || !folder_inside(dir.get(), root_dir)) return false;
    const auto again = check_inside_root(root_dir, target);
    return again && *again == target;
}

std::optional<std::uint64_t> download_room(const std::filesystem::path& dir) {
    // A file system that tells no figures (zero blocks) is not judged.
    const auto disk = fs::disk_figures_at(dir);
    if (!disk) return std::nullopt;
    return fs::write_room(*disk);
}

std::optional<std::uint64_t> unsized_download_room(const std::filesystem::path& dir) {
    const auto disk = fs::disk_figures_at(dir);
    if (!disk) return std::nullopt;
    return fs::unbounded_room(*disk);
}

std::optional<FileState> regular_file_state(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileState{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),  static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::string conflict_copy_name(std::string_view name, std::string_view stamp) {
    const std::string tag = " (çakışma " + std::string(stamp) + ")";
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot != 0 && name.size() - dot <= 12;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    std::string_view stem = has_ext ? name.substr(0, dot) : name;
    // A long name gives up the end of its stem, so the copy still fits in a folder entry.
    if (stem.size() + tag.size() + ext.size() > NAME_MAX && tag.size() + ext.size() < NAME_MAX) {
        stem = cut_to_bytes(stem, NAME_MAX - tag.size() - ext.size());
    }
    return std::string(stem) + tag + std::string(ext);
}

std::string conflict_stamp(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M", &tm);
    return buf;
}

namespace {

// Copies `from` into a new file `to` (failing when `to` exists) and flushes it.
int copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return errno;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        ssize_t done = 0;
        while (done < n && err == 0) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR) err = errno;
            if (w > 0) done += w;
        }
        if (err != 0) break;
    }
    if (err == 0 && ::fsync(out) != 0) err = errno;
    ::close(out);
    ::close(in);
    if (err != 0) ::unlink(to.c_str());
    return err;
}

}  // namespace

namespace {

// The copy named `earlier` beside `file`, when it still holds what the file holds now.
std::optional<std::filesystem::path> earlier_conflict_copy(const std::filesystem::path& file, std::string_view earlier) {
    if (earlier.empty() || earlier.find('/') != std::string_view::npos || earlier == "." || earlier == "..") return std::nullopt;
    struct stat now {};
    if (::stat(file.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return std::nullopt;
    const std::filesystem::path copy = file.parent_path() / std::string(earlier);
    if (copy == file) return std::nullopt;
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_dev == now.st_dev && st.st_ino == now.st_ino) return copy;
    if (st.st_size != now.st_size) return std::nullopt;
    auto mine = hash_file_blocks(file);
    auto theirs = hash_file_blocks(copy);
    if (mine && theirs && mine->hash == theirs->hash) return copy;
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> keep_conflict_copy(const std::filesystem::path& file, std::string_view stamp,
                                                 std::string_view earlier) {
    const std::string name = file.filename().string();
    // Each try of a version that keeps failing to take its place would make one more copy of the same
    // edits (and the push would send each).
    if (auto again = earlier_conflict_copy(file, earlier)) return *again;
    bool can_link = true;
    for (int n = 1; n < 100; ++n) {
        const std::string suffix = n == 1 ? std::string(stamp) : std::string(stamp) + " " + std::to_string(n);
        const std::filesystem::path target = file.parent_path() / conflict_copy_name(name, suffix);
        if (can_link) {
            if (::link(file.c_str(), target.c_str()) == 0) return target;
            if (errno == EEXIST) continue;
            if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != EXDEV) {
                return fail(Error::from_errno(errno));
            }
            can_link = false;
        }
        const int err = copy_new_file(file, target);
        if (err == 0) return target;
        if (err != EEXIST) return fail(Error::from_errno(err));
    }
    return fail(Error::from_errno(EEXIST));
}

}  // namespace velorn::core::sync
