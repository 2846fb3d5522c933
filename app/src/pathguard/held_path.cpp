#include "app/src/pathguard/held_path.hpp"

#include "core/src/fs/link_free_open.hpp"

namespace velorn::app::pathguard {

std::filesystem::path HeldPath::io_path() const {
    std::filesystem::path p = core::fs::held_name(fd.get());
    if (!leaf.empty()) p /= leaf;
    return p;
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

}  // namespace velorn::app::pathguard
