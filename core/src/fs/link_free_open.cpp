#include "core/src/fs/link_free_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

namespace velorn::core::fs {
namespace {

using Opened = std::expected<UniqueFd, int>;

std::atomic<bool> g_hooked{false};
std::mutex g_hooks_mutex;
LinkFreeTestHooks g_hooks;

LinkFreeTestHooks hooks() {
    if (!g_hooked.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

std::vector<std::string> components(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p.relative_path()) {
        std::string s = c.string();
        if (!s.empty() && s != ".") out.push_back(std::move(s));
    }
    return out;
}

Opened open_by_kernel(const std::filesystem::path& path) {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    if (const int forced = hooks().openat2_errno; forced != 0) return std::unexpected(forced);
    // EAGAIN: a rename racing the restricted lookup; worth a few more tries.
    for (int tries = 0; tries < 8; ++tries) {
        const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EAGAIN) break;
    }
    return std::unexpected(errno);
}

// One component at a time from "/", none of them followed when it is a link.
Opened open_by_components(const std::filesystem::path& path) {
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return std::unexpected(errno);
    const auto names = components(path);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "..") return std::unexpected(EXDEV);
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

std::filesystem::path held_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Opened open_link_free(const std::filesystem::path& path, LinkFreeWalk walk) {
    if (!path.is_absolute()) return std::unexpected(EINVAL);
    Opened held = walk == LinkFreeWalk::kernel ? open_by_kernel(path) : open_by_components(path);
    // Refused rather than missing: a system call filter that does not know openat2 answers EPERM.
    if (!held && walk == LinkFreeWalk::kernel &&
        (held.error() == ENOSYS || held.error() == EPERM || held.error() == E2BIG))
        held = open_by_components(path);
    if (!held) return held;
    // The object opened must be the one named: a folder renamed during the walk lands elsewhere.
    // Without /proc nothing proves it, and its held name would reach nothing either.
    char real[PATH_MAX];
    const auto n = ::readlink(held_name(held->get()).c_str(), real, sizeof real);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof real) return std::unexpected(EXDEV);
    std::string reported(real, static_cast<std::size_t>(n));
    if (auto h = hooks(); h.reported) reported = h.reported(reported);
    if (components(std::filesystem::path(reported)) != components(path)) {
        // Spelled otherwise (a case-insensitive file system keeps its own case): still the object
        // named when the path names it now. The open refused links on the way.
        struct stat held_st {};
        struct stat named_st {};
        if (::fstat(held->get(), &held_st) != 0 || ::lstat(path.c_str(), &named_st) != 0 ||
            held_st.st_dev != named_st.st_dev || held_st.st_ino != named_st.st_ino)
            return std::unexpected(EXDEV);
    }
    return held;
}

void set_link_free_test_hooks(LinkFreeTestHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    const bool any = h.openat2_errno != 0 || h.reported;
    g_hooks = std::move(h);
    g_hooked.store(any, std::memory_order_release);
}

}  // namespace velorn::core::fs
