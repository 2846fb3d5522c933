#include "core/src/fs/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace velorn::core::fs {

void make_private_dir(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) == 0) return;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0)
        (void)::chmod(folder.c_str(), st.st_mode & 0700);
}

}  // namespace velorn::core::fs
