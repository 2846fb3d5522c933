#include "core/src/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/src/base/random_id.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::fs {
namespace {

Result<> write_all(int fd, std::span<const std::byte> content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) return fail(Error::message("failed to write whole buffer"));
        content = content.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

bool is_temp_sibling_name(std::string_view name) {
    if (name.size() != 21 || name.front() != '.' || !name.ends_with(".tmp")) return false;
    for (char c : name.substr(1, 16))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string temp_sibling_name(std::uint64_t random) { return fmt::format(".{:016x}.tmp", random); }

void remove_dead_writers_temps(const std::filesystem::path& parent) {
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) remove_dead_writers_temps_at(dir.get());
}

void remove_dead_writers_temps_at(int dir_fd) { remove_dead_writers_at(dir_fd, is_temp_sibling_name); }

Result<> core_write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> content,
                                FileMode mode) {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty() || !path.has_filename()) return fail(Error::message(std::string(k_invalid_path)));

    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error::from_errno(ec.value()));

    struct stat st {};
    const bool keep_existing = mode == FileMode::Keep && ::stat(path.c_str(), &st) == 0;
    // A new file gets 0644 less the umask from open itself: reading the umask means setting it, and
    // a file or folder another thread created meanwhile would get none of its bits.
    const mode_t create_mode = mode == FileMode::Keep && !keep_existing ? 0644 : 0600;
    const std::filesystem::path tmp = parent / temp_sibling_name(random_u64());
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
    if (fd.get() < 0) return fail(Error::from_errno(errno));
    mark_part_owner(fd.get());
    remove_dead_writers_temps(parent);
    if (keep_existing) ::fchmod(fd.get(), st.st_mode & 07777);

    Result<> r = write_all(fd.get(), content);
    if (r) {
        if (auto placed = place_marked_temp_at(fd, AT_FDCWD, tmp.c_str(), path.c_str()); !placed)
            r = fail(Error::from_errno(placed.error().os_errno));
    }
    if (!r) {
        ::unlink(tmp.c_str());
        return r;
    }
    // The rename itself reaches the disk only with its folder.
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

Result<> core_write_file_atomic(const std::filesystem::path& path, std::string_view content, FileMode mode) {
    return core_write_file_atomic(path, std::as_bytes(std::span(content.data(), content.size())), mode);
}

}  // namespace velorn::core::fs
