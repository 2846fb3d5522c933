#include "shell/src/web_data_folders.hpp"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace velorn::shell {
namespace {

void make_private(const std::string& folder) {
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return;
    // Looked at and narrowed through one descriptor: a link put in the folder's place is never followed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        (void)::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
}

}  // namespace

void make_web_data_folders_private() {
    const char* program = g_get_prgname();
    if (program == nullptr || *program == '\0') return;
    for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()})
        make_private(std::string(base) + "/" + program);
}

}  // namespace velorn::shell
