#include "app/src/lib/folder_stats.hpp"

#include <ftw.h>

#include <climits>
#include <cstdlib>

namespace velorn::app::lib {
namespace {

struct Walk {
    FolderStats stats;
    std::uint64_t cap = 0;
};
thread_local Walk* t_walk = nullptr;

int visit(const char*, const struct stat* st, int type, struct FTW* where) {
    if (where->level == 0) return FTW_CONTINUE;  // the folder itself is not counted
    if (type != FTW_F) return FTW_CONTINUE;      // folders, links and unreadable entries
    Walk& w = *t_walk;
    ++w.stats.files;
    w.stats.bytes += static_cast<std::uint64_t>(st->st_size);
    if (w.stats.files >= w.cap) {
        w.stats.truncated = true;
        return FTW_STOP;
    }
    return FTW_CONTINUE;
}

}  // namespace

FolderStats folder_stats(const std::string& path, std::uint64_t cap) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return {};
    Walk walk;
    walk.cap = cap;
    t_walk = &walk;
    // At most 10 folders open at once; links are not followed.
    ::nftw(resolved, visit, 10, FTW_PHYS | FTW_ACTIONRETVAL);
    t_walk = nullptr;
    return walk.stats;
}

}  // namespace velorn::app::lib
