#include "core/src/fs/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/src/fs/unique_fd.hpp"

namespace velorn::core::fs {

void make_private_dir(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) == 0) return;
    // Checked and narrowed through one descriptor: a link swapped in at the folder's place is never followed.
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        (void)::fchmod(fd.get(), st.st_mode & 0700);
}

bool is_private_dir(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

namespace {

std::filesystem::path fallback_path_in(const char* runtime_dir, const std::filesystem::path& temp_dir,
                                       std::string_view name) {
    struct stat st {};
    if (runtime_dir && runtime_dir[0] == '/' && ::stat(runtime_dir, &st) == 0 && S_ISDIR(st.st_mode))
        return std::filesystem::path(runtime_dir) / std::string(name);
    return temp_dir / (std::string(name) + "-" + std::to_string(::geteuid()));
}

std::filesystem::path temp_folder() {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp;
}

}  // namespace

Result<std::filesystem::path> private_fallback_dir_in(const char* runtime_dir,
                                                      const std::filesystem::path& temp_dir,
                                                      std::string_view name) {
    const auto folder = fallback_path_in(runtime_dir, temp_dir, name);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::from_errno(errno));
    // Whatever stands there now must be this user's own folder, closed to everyone else.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(Error::from_errno(errno));
    if (!is_private_dir(folder)) return fail("dir_not_private", folder.string());
    return folder;
}

std::optional<std::filesystem::path> existing_private_fallback_dir(std::string_view name) {
    auto folder = fallback_path_in(std::getenv("XDG_RUNTIME_DIR"), temp_folder(), name);
    if (!is_private_dir(folder)) return std::nullopt;
    return folder;
}

Result<std::filesystem::path> private_fallback_dir(std::string_view name) {
    return private_fallback_dir_in(std::getenv("XDG_RUNTIME_DIR"), temp_folder(), name);
}

}  // namespace velorn::core::fs
