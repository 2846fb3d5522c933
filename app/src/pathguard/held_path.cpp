#include "app/src/pathguard/held_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "core/src/fs/link_free_open.hpp"
#include "core/src/fs/share_path.hpp"

namespace velorn::app::pathguard {

std::filesystem::path HeldPath::io_path() const {
    std::filesystem::path p = core::fs::held_name(fd.get());
    if (!leaf.empty()) p /= leaf;
    return p;
}

std::filesystem::path HeldPath::now_at() const {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::read_symlink(core::fs::held_name(fd.get()), ec);
    struct stat st {};
    if (ec || !real.is_absolute() || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return canonical;
    if (!leaf.empty()) real /= leaf;
    return real;
}

std::expected<core::fs::UniqueFd, int> hold_canonical(const std::filesystem::path& canonical, HoldWalk walk) {
    return core::fs::open_link_free(canonical, walk == HoldWalk::kernel ? core::fs::LinkFreeWalk::kernel
                                                                         : core::fs::LinkFreeWalk::components);
}

std::expected<HeldPath, int> hold_new_file(const std::filesystem::path& canonical) {
    const auto folder = canonical.parent_path();
    std::string leaf = canonical.filename().string();
    if (leaf.empty() || folder.empty() || folder == canonical) return std::unexpected(EINVAL);
    auto held = hold_canonical(folder);
    if (!held) return std::unexpected(held.error());
    return HeldPath{std::move(*held), canonical, std::move(leaf)};
}

std::expected<HeldPath, int> hold_new_file_making(const std::filesystem::path& canonical,
                                                  const std::filesystem::path& root) {
    std::filesystem::path at = canonical.parent_path();
    if (canonical.filename().empty() || at.empty() || at == canonical) return std::unexpected(EINVAL);
    std::vector<std::string> missing;
    auto held = hold_canonical(at);
    while (!held && held.error() == ENOENT && at.has_relative_path() && core::fs::path_within(at.parent_path(), root)) {
        missing.push_back(at.filename().string());
        at = at.parent_path();
        held = hold_canonical(at);
    }
    if (!held) return std::unexpected(held.error());
    core::fs::UniqueFd folder = std::move(*held);
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        if (::mkdirat(folder.get(), name->c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
        core::fs::UniqueFd next(::openat(folder.get(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return std::unexpected(errno);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
        if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
        if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
        folder = std::move(next);
    }
    return hold_new_file(canonical);
}

}  // namespace velorn::app::pathguard
