#include "app/src/pathguard/held_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "app/src/pathguard/canonical.hpp"

namespace velorn::app::pathguard {
namespace {

using core::fs::UniqueFd;
using Held = std::expected<UniqueFd, int>;

std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Held open_by_kernel(const std::filesystem::path& canonical) {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename racing the restricted lookup; worth a few more tries.
    for (int tries = 0; tries < 8; ++tries) {
        const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, canonical.c_str(), &how, sizeof how));
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EAGAIN) break;
    }
    return std::unexpected(errno);
}

// One component at a time from "/", none of them followed when it is a link.
Held open_by_components(const std::filesystem::path& canonical) {
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return std::unexpected(errno);
    std::vector<std::string> names;
    for (const auto& c : canonical.relative_path()) {
        const std::string s = c.string();
        if (!s.empty() && s != ".") names.push_back(s);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        UniqueFd next(::openat(at.get(), names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::unexpected(errno);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
        if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
        if (i + 1 < names.size() && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        at = std::move(next);
    }
    return at;
}

}  // namespace

std::filesystem::path HeldPath::io_path() const {
    std::filesystem::path p = fd_link(fd.get());
    if (!leaf.empty()) p /= leaf;
    return p;
}

Held hold_canonical(const std::filesystem::path& canonical, HoldWalk walk) {
    Held held = walk == HoldWalk::kernel ? open_by_kernel(canonical) : open_by_components(canonical);
    if (!held && held.error() == ENOSYS && walk == HoldWalk::kernel) held = open_by_components(canonical);
    if (!held) return held;
    // The object opened must be the one checked: a folder renamed or swapped during the walk lands
    // elsewhere. Without /proc nothing proves it, and nothing could be opened through io_path either.
    char real[PATH_MAX];
    const auto n = ::readlink(fd_link(held->get()).c_str(), real, sizeof real);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof real) return std::unexpected(EXDEV);
    if (!path_equal(std::filesystem::path(std::string(real, static_cast<std::size_t>(n))), canonical))
        return std::unexpected(EXDEV);
    return held;
}

std::expected<HeldPath, int> hold_new_file(const std::filesystem::path& canonical) {
    const auto folder = canonical.parent_path();
    std::string leaf = canonical.filename().string();
    if (leaf.empty() || folder.empty() || folder == canonical) return std::unexpected(EINVAL);
    auto held = hold_canonical(folder);
    if (!held) return std::unexpected(held.error());
    return HeldPath{std::move(*held), canonical, std::move(leaf)};
}

}  // namespace velorn::app::pathguard
