#include "app/src/git/tree_path.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace velorn::app::git {

bool tree_path_plain(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        if (part.size() == 4 && part[0] == '.' && (part[1] | 0x20) == 'g' && (part[2] | 0x20) == 'i' &&
            (part[3] | 0x20) == 't')
            return false;
        start = end + 1;
    }
    return true;
}

int folders_on_the_way(const std::filesystem::path& workdir, std::string_view path, bool create) {
    std::filesystem::path at = workdir;
    for (std::size_t start = 0, end; (end = path.find('/', start)) != std::string_view::npos; start = end + 1) {
        at /= path.substr(start, end - start);
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            if (!create) return 0;
            if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return errno;
            if (::lstat(at.c_str(), &st) != 0) return errno;
        }
        if (!S_ISDIR(st.st_mode)) return S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    }
    return 0;
}

}  // namespace velorn::app::git
